// Sending a body from a file with sendfile(2), the head first: the kernel
// takes the bytes from the file's pages instead of copying them from user
// memory for each answer. It stays because it pays: "/" (721 KB, identity,
// a sealed file beside its bytes) against a build that sends every body in
// the gathered write, each as a ratio to nginx in the round next to it,
// medians of 6 alternating 4 s rounds (AB_CONNS=N AB_ROUNDS=6 AB_SECONDS=4
// bench/site/ab.sh file=B write=B1, on the shared, loaded machine):
// 32 connections 1.02 vs 0.58 (+74%), 256 connections 0.83 vs 0.59 (+42%);
// 1 connection 1.26 vs 1.31 (even, within the rounds' spread).
#include "http/exchange.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>

namespace httpserver {

// The head, then `size` bytes of the file `fd` by sendfile(2). A body
// larger than one 64 KiB segment (the largest the stack builds) is sent
// with the socket corked (TCP_CORK) from the head to the last byte, so
// that only full segments leave until then (measured on loopback with a
// 721 KB body: 19 segments an answer instead of 26, and the client spent
// a sixth less CPU per answer); a smaller one leaves in one segment
// anyway, so its head is only flagged MSG_MORE, to go with the body's
// first bytes.
asio::awaitable<error_code> ExchangeImpl::send_file(const std::string& head, int fd, std::size_t size) {
    tcp::socket& sock = c_.socket;
    const int out = sock.native_handle();
    error_code ec;
    if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);  // once per connection
    constexpr std::size_t kCorkAbove = 64u << 10;
    const bool cork = size > kCorkAbove;
    if (cork) set_cork(out, true);
    std::size_t head_done = 0;
    off_t offset = 0;
    std::size_t left = size;
    while (!ec && (head_done < head.size() || left > 0)) {
        ssize_t k = head_done < head.size()
                        ? ::send(out, head.data() + head_done, head.size() - head_done,
                                 cork ? MSG_NOSIGNAL : MSG_MORE | MSG_NOSIGNAL)
                        : ::sendfile(out, fd, &offset, left);
        if (k > 0) {
            if (head_done < head.size()) head_done += static_cast<std::size_t>(k);
            else left -= static_cast<std::size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            // A file shorter than the body it stands for is an I/O error.
            ec = error_code(k == 0 ? EIO : errno, boost::system::system_category());
            break;
        }
        auto wait = c_.wait(tcp::socket::wait_write, deadline_);
        ec = co_await std::move(wait);
    }
    if (cork) set_cork(out, false);  // sends the last partial segment now
    co_return ec;
}

void ExchangeImpl::set_cork(int fd, bool on) {
    const int v = on ? 1 : 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

}  // namespace httpserver
