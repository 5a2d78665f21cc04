#include "log/log.hpp"

#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace qvlog {

std::string Timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return std::string(buf, n);
}

void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Print(std::string_view message) {
    std::string line = Timestamp();
    line.append(message);
    if (line.back() != '\n') line.push_back('\n');
    WriteAll(2, line);
}

void Fatal(std::string_view message) {
    Print(message);
    ::_exit(1);
}

void Stdout(std::string_view text) {
    if (!text.empty() && text.back() == '\n') {
        WriteAll(1, text);
        return;
    }
    std::string line(text);
    line.push_back('\n');
    WriteAll(1, line);
}

void Stderr(std::string_view text) { WriteAll(2, text); }

}  // namespace qvlog
