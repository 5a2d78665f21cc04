#include "log/writer.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qvlog {

namespace {

// The most one write(2) is given: a pipe's default capacity, so a reader that
// drains slowly shows progress chunk by chunk.
constexpr std::size_t kChunk = 64 * 1024;

// How long lines gather after a write before the next one. Paired rounds on
// a logged 404 (bench/log/paired404.py, 8 rounds, the server on 4 cores of a
// shared machine), against no gathering: 1.11x the requests/s at 32
// connections, 1.23x at 256, 1.04x at 1; context switches per request 0.14,
// 0.11 and 0.43 down to 0.02, 0.01 and 0.03.
constexpr std::chrono::milliseconds kGather{1};

// The length of the next write from `p`: all of it when it fits a chunk, else
// up to the last line end within the chunk, so that no unit of that size is
// split between two writes (a file opened for appending by several processes
// keeps each write whole).
std::size_t chunk_length(const char* p, std::size_t rest) {
    if (rest <= kChunk) return rest;
    const void* nl = ::memrchr(p, '\n', kChunk);
    if (!nl) return kChunk;
    return static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1;
}

// Lines in a text: its line ends, and one more for an unterminated tail.
std::uint64_t count_lines(const char* p, std::size_t n) {
    if (n == 0) return 0;
    auto ends = static_cast<std::uint64_t>(std::count(p, p + n, '\n'));
    return p[n - 1] == '\n' ? ends : ends + 1;
}

std::string error_text(int error) {
    std::string s = std::system_category().message(error);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// Writes `text` from the calling thread, never blocking for more than
// `patience` per write: each write waits for the descriptor to be writable
// and, unless it is a regular file, is at most PIPE_BUF bytes, which a
// writable pipe takes without blocking.
void write_bounded(int fd, std::string_view text, std::chrono::milliseconds patience) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    while (!text.empty()) {
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, static_cast<int>(patience.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (p.revents & (POLLERR | POLLNVAL))) return;
        std::size_t n = regular ? text.size() : std::min<std::size_t>(text.size(), PIPE_BUF);
        ssize_t w = ::write(fd, text.data(), n);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(w));
    }
}

}  // namespace

LineWriter::LineWriter(int fd, WriterOptions options) : fd_(fd), options_(std::move(options)) {
    thread_ = std::thread([this] { run(); });
}

LineWriter::~LineWriter() {
    Flush(std::chrono::seconds(3));
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    work_cv_.notify_one();
    thread_.join();
    // Lines still waiting are released unwritten: their owners must not wait
    // on a writer that is gone.
    WaitingLine* w = wait_head_;
    wait_head_ = wait_tail_ = nullptr;
    while (w) {
        WaitingLine* next = w->next;
        w->ready(w);
        w = next;
    }
}

bool LineWriter::Write(std::string_view text) {
    if (text.empty()) return true;
    bool wake = false;
    {
        std::lock_guard lk(mu_);
        const std::size_t u = used();
        if (u != 0 && u + text.size() > 2 * options_.limit) {
            std::uint64_t lines = count_lines(text.data(), text.size());
            counts_.lines_dropped += lines;
            dropped_unnoted_ += lines;
            return false;
        }
        wake = queue(text);
    }
    if (wake) work_cv_.notify_one();
    return true;
}

bool LineWriter::TryWrite(std::string_view text) {
    if (text.empty()) return true;
    bool wake = false;
    {
        std::lock_guard lk(mu_);
        const std::size_t u = used();
        if (wait_head_ || (u != 0 && u + text.size() > options_.limit)) return false;
        wake = queue(text);
    }
    if (wake) work_cv_.notify_one();
    return true;
}

void LineWriter::WriteWhenRoom(WaitingLine* w) {
    w->next = nullptr;
    bool wake = false;
    bool now = false;
    {
        std::lock_guard lk(mu_);
        const std::size_t u = used();
        if (!wait_head_ && (u == 0 || u + w->text.size() <= options_.limit)) {
            wake = queue(w->text);
            now = true;
        } else {
            (wait_tail_ ? wait_tail_->next : wait_head_) = w;
            wait_tail_ = w;
            waiting_bytes_ += w->text.size();
            ++counts_.waits;
        }
    }
    if (wake) work_cv_.notify_one();
    if (now) w->ready(w);
}

bool LineWriter::queue(std::string_view text) {
    pending_.append(text);
    queued_total_ += text.size();
    if (idle_) {
        idle_ = false;
        return true;
    }
    return gathering_ && pending_.size() >= options_.limit / 2 && pending_.size() - text.size() < options_.limit / 2;
}

bool LineWriter::Flush(std::chrono::milliseconds patience) {
    if (std::this_thread::get_id() == thread_.get_id()) return false;
    std::unique_lock lk(mu_);
    const std::uint64_t target = queued_total_ + waiting_bytes_;
    ++flushing_;
    work_cv_.notify_one();
    bool ok = true;
    while (done_total_ < target) {
        const std::uint64_t seen = done_total_;
        if (!done_cv_.wait_for(lk, patience, [&] { return done_total_ != seen; })) {
            ok = false;
            break;
        }
    }
    --flushing_;
    return ok;
}

void LineWriter::WriteLast(std::string_view text, std::chrono::milliseconds patience) {
    if (std::this_thread::get_id() != thread_.get_id()) {
        Flush(patience);
        // Held for good: the writing thread never writes again. When it
        // cannot be had, the writing thread is stuck in a write to a stream
        // that takes nothing, and so would this one be: write_bounded gives up.
        (void)stream_mu_.try_lock_for(patience);
    }
    write_bounded(fd_, text, patience);
}

WriterCounts LineWriter::Counts() const {
    std::lock_guard lk(mu_);
    return counts_;
}

void LineWriter::run() {
    // No signal is handled here; SIGPIPE in particular stays pending, so a
    // write to a closed pipe fails with EPIPE instead of ending the process.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::string batch;
    std::unique_lock lk(mu_);
    for (;;) {
        while (pending_.empty() && !stop_) {
            idle_ = true;
            work_cv_.wait(lk);
        }
        idle_ = false;
        if (stop_) return;
        batch.swap(pending_);
        in_flight_ = batch.size();
        lk.unlock();
        write_batch(batch);
        batch.clear();
        if (batch.capacity() > 2 * options_.limit) std::string().swap(batch);  // a rare long text is not kept
        lk.lock();
        // After a write the next lines gather for a moment (callers do not
        // wake the thread meanwhile) unless the buffer is half full or
        // someone flushes: under load one wake-up and one write carry many
        // lines, while the first line after a quiet spell goes out at once.
        if (pending_.size() < options_.limit / 2 && !stop_ && !flushing_) {
            gathering_ = true;
            work_cv_.wait_for(lk, kGather, [&] { return stop_ || flushing_ || pending_.size() >= options_.limit / 2; });
            gathering_ = false;
        }
    }
}

void LineWriter::write_batch(const std::string& batch) {
    const char* p = batch.data();
    std::size_t rest = batch.size();
    while (rest > 0) {
        const std::size_t n = chunk_length(p, rest);
        ssize_t w;
        {
            std::lock_guard stream(stream_mu_);
            w = ::write(fd_, p, n);
        }
        if (w > 0) {
            p += w;
            rest -= static_cast<std::size_t>(w);
            settle(static_cast<std::size_t>(w), 0, 0);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor set non-blocking by whoever shares it.
            pollfd pf{fd_, POLLOUT, 0};
            ::poll(&pf, 1, -1);
            continue;
        }
        // The rest of the batch is lost; later batches try again.
        settle(rest, count_lines(p, rest), w < 0 ? errno : EIO);
        return;
    }
}

void LineWriter::settle(std::size_t done, std::uint64_t failed_lines, int error) {
    WaitingLine* admitted = nullptr;
    WaitingLine* admitted_tail = nullptr;
    std::string failure_note, dropped_note;
    {
        std::lock_guard lk(mu_);
        in_flight_ -= done;
        done_total_ += done;
        if (error) {
            counts_.lines_failed += failed_lines;
            if (!failing_) failure_note = "log: cannot write to " + options_.name + ": " + error_text(error);
            failing_ = true;
        } else {
            counts_.bytes_written += done;
            failing_ = false;
        }
        while (WaitingLine* w = wait_head_) {
            const std::size_t u = used();
            if (u != 0 && u + w->text.size() > options_.limit) break;
            pending_.append(w->text);
            queued_total_ += w->text.size();
            waiting_bytes_ -= w->text.size();
            wait_head_ = w->next;
            w->next = nullptr;
            (admitted_tail ? admitted_tail->next : admitted) = w;
            admitted_tail = w;
        }
        if (!wait_head_) wait_tail_ = nullptr;
        if (dropped_unnoted_ && used() < options_.limit) {
            dropped_note = "log: " + std::to_string(dropped_unnoted_) + " lines to " + options_.name +
                           " were dropped: its buffer was full";
            dropped_unnoted_ = 0;
        }
    }
    // Notes before the flushers wake, so that a flush sees them queued.
    if (options_.note) {
        if (!failure_note.empty()) options_.note(failure_note);
        if (!dropped_note.empty()) options_.note(dropped_note);
    }
    done_cv_.notify_all();
    while (admitted) {
        WaitingLine* next = admitted->next;
        admitted->ready(admitted);  // may end the line's owner
        admitted = next;
    }
}

}  // namespace qvlog
