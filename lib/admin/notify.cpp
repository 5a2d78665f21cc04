/*
 * Sends one datagram to the socket the environment names, and formats the monotonic clock for use
 * in such a message. Nothing is kept between calls: each Notify reads the variable again, opens
 * its own socket and closes it before returning.
 */
#include "admin/notify.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace admin {

bool Notify(std::string_view state) {
    const char* where = std::getenv("NOTIFY_SOCKET");
    if (!where || !*where) return false;
    std::string_view path(where);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Abstract names ("@name") start with a NUL byte and are not terminated.
    if (path.size() >= sizeof addr.sun_path) return false;
    if (path[0] != '/' && path[0] != '@') return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (path[0] == '@') addr.sun_path[0] = '\0';
    // The length counts the terminating NUL of a path but adds none for an abstract name, where
    // every byte counted belongs to the name: "/run/n" adds 7 to the offset, "@n" adds 2.
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                                 (path[0] == '@' ? 0 : 1));
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    ssize_t n;
    do {
        n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n == static_cast<ssize_t>(state.size());
}

std::string MonotonicUsec() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::to_string(static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
}

}  // namespace admin
