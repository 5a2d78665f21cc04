#include "log/log.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <cxxabi.h>
#include <exception>
#include <pthread.h>
#include <typeinfo>
#include <unistd.h>

namespace qvlog {

namespace {

// How long a stream may take no byte before an exit stops waiting for it.
constexpr std::chrono::seconds kPatience{3};

// The writers, once started; never destroyed (their threads run until the
// process ends). Null again in a child made by fork(), which has no threads.
std::atomic<LineWriter*> g_out{nullptr};
std::atomic<LineWriter*> g_err{nullptr};

LineWriter* writer_for(int fd) {
    return (fd == 1 ? g_out : g_err).load(std::memory_order_acquire);
}

// Every output goes through here: queued on the stream's writer, or
// written at once without one.
void emit(int fd, std::string_view text) {
    if (LineWriter* w = writer_for(fd)) w->Write(text);
    else WriteAll(fd, text);
}

void note_to_log(std::string_view message) { Print(message); }

void forget_writers() {
    g_out.store(nullptr, std::memory_order_relaxed);
    g_err.store(nullptr, std::memory_order_relaxed);
}

void flush_at_exit() { Flush(); }

}  // namespace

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
    emit(2, line);
}

void Fatal(std::string_view message) {
    std::string line = Timestamp();
    line.append(message);
    if (line.back() != '\n') line.push_back('\n');
    if (LineWriter* err = writer_for(2)) {
        if (LineWriter* out = writer_for(1)) out->Flush(kPatience);
        err->WriteLast(line, kPatience);
    } else {
        // SIGPIPE is blocked so that a closed stderr cannot end the process
        // with another status.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        WriteAll(2, line);
    }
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
        emit(1, text);
        return;
    }
    std::string line(text);
    line.push_back('\n');
    emit(1, line);
}

void Stderr(std::string_view text) { emit(2, text); }

void StartWriters(std::size_t limit) {
    if (g_err.load(std::memory_order_acquire)) return;
    static const bool once = [] {
        ::pthread_atfork(nullptr, nullptr, forget_writers);
        std::atexit(flush_at_exit);
        return true;
    }();
    (void)once;
    g_err.store(new LineWriter(2, {.limit = limit, .name = "standard error", .note = note_to_log}),
                std::memory_order_release);
    g_out.store(new LineWriter(1, {.limit = limit, .name = "standard output", .note = note_to_log}),
                std::memory_order_release);
}

bool TryStdout(std::string_view line) {
    LineWriter* w = writer_for(1);
    if (!w) {
        Stdout(line);
        return true;
    }
    if (!line.empty() && line.back() == '\n') return w->TryWrite(line);
    std::string whole(line);
    whole.push_back('\n');
    return w->TryWrite(whole);
}

void StdoutWhenRoom(WaitingLine* line) {
    if (line->text.empty() || line->text.back() != '\n') line->text.push_back('\n');
    if (LineWriter* w = writer_for(1)) {
        w->WriteWhenRoom(line);
        return;
    }
    WriteAll(1, line->text);
    line->ready(line);
}

bool Flush() {
    bool ok = true;
    if (LineWriter* w = writer_for(1)) ok = w->Flush(kPatience) && ok;
    if (LineWriter* w = writer_for(2)) ok = w->Flush(kPatience) && ok;
    return ok;
}

void Exit(int status) {
    Flush();
    ::_exit(status);
}

WriterCounts StdoutCounts() {
    LineWriter* w = writer_for(1);
    return w ? w->Counts() : WriterCounts{};
}

WriterCounts StderrCounts() {
    LineWriter* w = writer_for(2);
    return w ? w->Counts() : WriterCounts{};
}

}  // namespace qvlog
