// System log and whole-line output.
//
//   qvlog::Print("Server exiting..");
//       stderr: "2026/12/20 20:06:51 Server exiting..\n"
//   qvlog::Print("a\nb")  ->  "2026/12/20 20:06:51 a\nb\n"  (continuation lines
//       of a multi-line message carry no date)
//   qvlog::Fatal(msg)     ->  Print(msg), then _exit(1): nothing else runs.
//   qvlog::Stdout(line)   ->  the text on stdout, a line end added when missing.
//   qvlog::Stderr(block)  ->  the text on stderr exactly as given.
//   qvlog::FatalOnTerminate();   (once, early in main)
//       std::terminate then writes one fatal line naming what ended it:
//       "2026/12/20 20:06:51 fatal: uncaught exception std::length_error:
//        field value too large" (one line), and exits with status 1.
//
// Each call's text reaches its stream whole: concurrent lines never mix.
// How it gets there depends on whether the process started the writers:
//
//   - By default every call is one write(2) on the calling thread (retried on
//     partial writes and EINTR), as tests and small tools want: the text has
//     left when the call returns.
//   - After qvlog::StartWriters() (once, early in main, before any thread
//     starts) stdout and stderr each have a writing thread of their own
//     (log/writer.hpp): a call only queues its text and never waits on the
//     stream, so a slow, full or closed pipe stops no caller, and a line of
//     any length stays whole. A failed write is counted and the process goes
//     on. Callers that can wait use TryStdout and log/async.hpp's AsyncStdout
//     (a coroutine waits for room, holding no thread); the others get twice
//     the room and past it their lines are dropped, counted, and a system-log
//     line says how many. Fatal, Exit and a normal exit() first let the queued
//     lines reach their streams (each stream given 3 s without progress).
//
// Dates and times are in the process's local time zone.
//
// Errors: none reach the caller: a failed write is counted (WriterCounts),
// Flush gives false when a stream took nothing for 3 s, and Fatal and Exit
// end the process (their place is main).
#pragma once

#include "log/writer.hpp"

#include <string>
#include <string_view>

namespace qvlog {

// The system log's prefix for now: "YYYY/MM/DD HH:MM:SS " (local time).
std::string Timestamp();

// One system-log message on stderr: timestamp, message, line end if missing.
void Print(std::string_view message);

// Print, then end the process at once with exit status 1. With writers, the
// lines queued before it reach their streams first, and the fatal line is
// written from the calling thread.
[[noreturn]] void Fatal(std::string_view message);

// Makes std::terminate (an exception that nothing caught, a noexcept
// function that threw, a joinable std::thread destroyed) write one fatal line
// naming the failure, "fatal: uncaught exception TYPE: WHAT" or "fatal:
// terminate called without an active exception", and end the process with
// status 1. It never calls abort(), so no SIGABRT is raised.
void FatalOnTerminate();

// One whole line on stdout (a line end is added when missing).
void Stdout(std::string_view line);

// Raw text on stderr, whole, exactly as given.
void Stderr(std::string_view text);

// Gives stdout and stderr writing threads of their own (see above), each
// holding back waiting callers at `limit` bytes. Call it once, before other
// threads start; later calls do nothing. A child made by fork() writes
// directly again.
void StartWriters(std::size_t limit = 256 * 1024);

// Stdout(line) when the line fits the writer's buffer and no line waits
// before it; otherwise queues nothing and returns false (the caller then
// waits with AsyncStdout, log/async.hpp). Without writers: Stdout, true.
bool TryStdout(std::string_view line);

// Queues w->text (a whole line, line end included) on stdout once there is
// room, then calls w->ready(w) (see LineWriter::WriteWhenRoom). Without
// writers: written at once, then ready.
void StdoutWhenRoom(WaitingLine* w);

// Lets every line queued so far reach its stream; false when a stream took
// nothing for 3 s. Without writers there is nothing to wait for.
bool Flush();

// Flush, then end the process at once with `status`.
[[noreturn]] void Exit(int status);

// What the writers counted (all zero without writers).
WriterCounts StdoutCounts();
WriterCounts StderrCounts();

// Writes all of `text` to `fd` with as few write(2) calls as the kernel
// allows (one for any pipe-sized text). Errors other than EINTR end the write.
void WriteAll(int fd, std::string_view text);

}  // namespace qvlog
