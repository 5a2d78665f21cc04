/*
 * Sends text straight to descriptors 1 and 2 through WriteAll, which loops until the kernel has
 * taken every byte or reports an error. Print puts the timestamp in front, and Fatal adds the
 * exit. The terminate handler builds its message from the exception in flight and ends in Fatal,
 * because a terminate handler must not return.
 */
#include "log/log.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cxxabi.h>
#include <exception>
#include <typeinfo>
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
            // The rest of the text is dropped without a report; callers get no result to check.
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

namespace {

// The demangled name of the exception being handled, or "" when none is.
std::string current_exception_type() {
    const std::type_info* t = abi::__cxa_current_exception_type();
    if (!t) return "";
    int status = 0;
    char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
    // If demangling fails, the raw type name is used. The demangled buffer comes from malloc,
    // hence the free below, which also accepts null.
    std::string out = status == 0 && name ? name : t->name();
    std::free(name);
    return out;
}

[[noreturn]] void fatal_terminate() {
    std::string message = "fatal: ";
    if (std::exception_ptr e = std::current_exception()) {
        message += "uncaught exception " + current_exception_type();
        try {
            // Rethrowing is the way to reach what() from an exception_ptr. Exceptions of other
            // types land in the empty handler and leave just the type name.
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            message += ": ";
            message += x.what();
        } catch (...) {
        }
    } else {
        message += "terminate called without an active exception";
    }
    // One line: a multi-line what() is folded so the fatal line stays whole.
    for (char& ch : message)
        if (ch == '\n' || ch == '\r') ch = ' ';
    Fatal(message);
}

}  // namespace

void FatalOnTerminate() { std::set_terminate(fatal_terminate); }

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
