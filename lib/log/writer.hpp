// A stream's own writing thread, so that no caller ever blocks on the stream.
//
//   qvlog::LineWriter out(STDOUT_FILENO, {.limit = 256 * 1024});
//   out.Write("one line\n");         // queued; never waits, even on a full pipe
//   if (!out.TryWrite(line)) ...     // queued only below the limit, else false
//   out.WriteWhenRoom(&waiting);     // queued once there is room, then
//                                    // waiting.ready(&waiting) on the writer's thread
//   out.Flush(std::chrono::seconds(3));   // true once all of it left
//
// Each call's text is one unit: the writing thread is the only one that
// writes to the descriptor, so a unit reaches the stream whole and in the
// order of the calls, whatever its length and however the kernel splits the
// writes (a pipe takes at most 64 KiB at a time; units up to that size go in
// one write(2) each). Memory is bounded: `limit` bytes queued or being
// written hold back TryWrite and WriteWhenRoom; Write, for callers that must
// not wait, may use twice that, and past it its text is dropped and counted.
// A text larger than the limit is taken when nothing else is queued.
//
// After each write the writing thread lets text gather for a millisecond
// (less when the buffer is half full or someone flushes), so under load one
// wake-up and one write(2) carry many lines; the first text after a quiet
// spell is written at once.
//
// A write that fails (a closed pipe: EPIPE, SIGPIPE is blocked on the writing
// thread; a full disk) loses the text that was being written; its lines are
// counted, and the queue keeps draining so that no caller waits on a dead
// stream. `note` (optional) is called on the writing thread, outside every
// lock, with a one-line message when a stream starts failing and when lines
// were dropped for want of room (once room is back).
//
// Errors: none thrown; Write and TryWrite give false when their text was not
// queued, Flush when it had not left in time, and failed writes are counted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qvlog {

struct WriterOptions {
    std::size_t limit = 256 * 1024;
    // Names the stream in notes, as in "standard output".
    std::string name = "the stream";
    void (*note)(std::string_view message) = nullptr;
};

struct WriterCounts {
    std::uint64_t bytes_written = 0;
    std::uint64_t lines_failed = 0;   // lost to failed writes
    std::uint64_t lines_dropped = 0;  // refused by Write for want of room
    std::uint64_t waits = 0;          // WriteWhenRoom calls that had to wait
};

// A unit of text that waits for room. The caller owns it and keeps it alive
// until `ready` has been called (exactly once, once `text` is queued).
struct WaitingLine {
    std::string text;
    void (*ready)(WaitingLine*) = nullptr;
    void* context = nullptr;  // the caller's, untouched
    WaitingLine* next = nullptr;
};

class LineWriter {
public:
    // Starts the writing thread for `fd` (which stays the caller's: never closed).
    explicit LineWriter(int fd, WriterOptions options = {});
    // Flushes (see Flush) and ends the writing thread. A stream that takes no
    // byte for ever keeps the destructor waiting; close its reader first.
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Queues `text` unless that takes the buffer past twice the limit; a
    // refused text is counted in lines_dropped. Never waits.
    bool Write(std::string_view text);
    // Queues `text` when it fits within the limit and no WaitingLine is
    // queued before it; otherwise queues nothing and returns false.
    bool TryWrite(std::string_view text);
    // Queues `w->text` as soon as it fits within the limit, after every
    // WaitingLine given before it, and then calls w->ready(w): at once on the
    // caller's thread when it fits now, else later on the writing thread.
    void WriteWhenRoom(WaitingLine* w);

    // Waits until every text queued or waiting before the call has been
    // written (or lost to a failed write). Gives up, returning false, when the
    // stream takes nothing for `patience`.
    bool Flush(std::chrono::milliseconds patience);
    // For the last line of a process: flushes as Flush does, stops the writing
    // thread from writing again, and writes `text` from the calling thread,
    // each write(2) waiting at most `patience` for room. The writer takes no
    // further text (Write and the others still queue, but nothing is written).
    void WriteLast(std::string_view text, std::chrono::milliseconds patience);

    WriterCounts Counts() const;

private:
    void run();
    std::size_t used() const { return pending_.size() + in_flight_; }
    // Appends `text` (mu_ held); true when the writing thread must be woken.
    bool queue(std::string_view text);
    // Accounts for `done` bytes of the batch (of which `failed_lines` lines
    // were lost), admits waiting lines that now fit, wakes flushers.
    void settle(std::size_t done, std::uint64_t failed_lines, int error);
    void write_batch(const std::string& batch);

    const int fd_;
    const WriterOptions options_;

    mutable std::mutex mu_;
    std::condition_variable work_cv_;   // the writing thread waits for text
    std::condition_variable done_cv_;   // flushers wait for progress
    std::string pending_;               // queued, not yet taken by the thread
    std::size_t in_flight_ = 0;         // taken, not yet written
    std::uint64_t queued_total_ = 0;    // bytes ever queued
    std::uint64_t done_total_ = 0;      // bytes ever written or lost
    WaitingLine* wait_head_ = nullptr;
    WaitingLine* wait_tail_ = nullptr;
    std::uint64_t waiting_bytes_ = 0;
    std::uint64_t dropped_unnoted_ = 0;
    bool failing_ = false;              // the last write failed
    bool idle_ = false;                 // the thread sleeps on work_cv_
    bool gathering_ = false;            // the thread lets lines gather
    int flushing_ = 0;                  // callers waiting in Flush
    bool stop_ = false;
    WriterCounts counts_;

    std::timed_mutex stream_mu_;        // held by whoever writes to fd_
    std::thread thread_;
};

}  // namespace qvlog
