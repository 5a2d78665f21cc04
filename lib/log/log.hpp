// System log and whole-line output.
//
// Every function here writes its text with a single write(2) call (retried on
// partial writes and EINTR), so lines from concurrent threads never mix and
// nothing waits in a user-space buffer that an exit could lose.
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
// Dates and times are in the process's local time zone.
#pragma once

#include <string>
#include <string_view>

namespace qvlog {

// The system log's prefix for now: "YYYY/MM/DD HH:MM:SS " (local time).
std::string Timestamp();

// One system-log message on stderr: timestamp, message, line end if missing.
void Print(std::string_view message);

// Print, then end the process at once with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

// Makes std::terminate (an exception that nothing caught, a noexcept
// function that threw, a joinable std::thread destroyed) write one fatal line
// naming the failure, "fatal: uncaught exception TYPE: WHAT" or "fatal:
// terminate called without an active exception", and end the process with
// status 1. It never calls abort(), so no SIGABRT is raised.
void FatalOnTerminate();

// One whole line on stdout (a line end is added when missing).
void Stdout(std::string_view line);

// Raw text on stderr in one write, exactly as given.
void Stderr(std::string_view text);

// Writes all of `text` to `fd` with as few write(2) calls as the kernel
// allows (one for any pipe-sized text). Errors other than EINTR end the write.
void WriteAll(int fd, std::string_view text);

}  // namespace qvlog
