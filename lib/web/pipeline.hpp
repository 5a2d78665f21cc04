// web/pipeline.hpp: what the chain around every route writes, as pure
// functions of what happened, so each is read (and tested) without a socket.
//
//   AccessLine({.time = "2026/12/31 - 23:59:59", .status = 200, .latency_ns = 1'500'000,
//               .client = "127.0.0.1", .method = "GET", .path = "/p", .raw_query = "q=1"})
//     -> "[QUORVANE] 2026/12/31 - 23:59:59 | 200 |          1.5ms |       127.0.0.1 | GET      \"/p?q=1\"\n"
//   co_await WriteAccessLine(entry)   the line on stdout, waiting (holding no
//                                 thread) while stdout's writer is full
//   CaughtFrom(e, trace)          what the recovery caught: its text, its trace,
//                                 and whether it is a broken connection
//   FailureBlock(caught, req, "2026/12/31 23:59:59", "2026/12/31 - 23:59:59")
//     -> "\n\n\x1b[31m2026/12/31 23:59:59 [Recovery] 2026/12/31 - 23:59:59 failure caught ...:\n"
//        "<text>\n<trace>\x1b[0m\n"   (the broken-connection block, for one:
//        "<text>\n" and the request head with secrets as "*")
//
// Errors: none; the lines are pure functions of their input, and
// WriteAccessLine waits for room rather than fail.
#pragma once

#include "http/server.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// One request as its access-log line shows it.
struct AccessEntry {
    std::string_view time;        // "2006/01/02 - 15:04:05", local time at the chain's end
    int status = 0;
    std::int64_t latency_ns = 0;  // the chain's duration
    std::string_view client;      // the peer's IP, "" when unknown
    std::string_view method;
    std::string_view path;        // decoded
    std::string_view raw_query;   // "" for none
    const std::vector<std::string>* errors = nullptr;  // "Error #NN: " lines, in order
    bool color = false;           // status and method colour codes
};

// The access-log line (and its error lines), each ending in "\n".
std::string AccessLine(const AccessEntry& e);
// The same, appended to `out`.
void AppendAccessLine(std::string& out, const AccessEntry& e);

// Writes AccessLine(e) to stdout. The line is made at the call, so the
// entry need not outlive the awaitable. When stdout's writer has no room
// (qvlog::TryStdout), the awaitable waits for it on its own executor, so a
// slow reader of the log holds back requests, never a thread, and no line is
// dropped.
boost::asio::awaitable<void> WriteAccessLine(const AccessEntry& e);

// A failure the recovery caught.
struct Caught {
    std::string what;         // the failure's text
    std::string trace;        // the call trace, one frame a line
    bool broken_connection;   // a network error of a peer that went away
};

// Broken connection: a system error whose text holds "broken pipe" or
// "connection reset by peer", in any letter case.
bool IsBrokenConnection(const std::exception& e);

// Classifies the exception `e` (from std::current_exception); `trace` is the
// trace to show, taken where it was raised when known.
Caught CaughtFrom(std::exception_ptr e, std::string trace);

// The block the recovery writes to stderr. `log_time` is in the system
// log's form ("2006/01/02 15:04:05"), `access_time` in the access log's.
std::string FailureBlock(const Caught& c, const httpserver::Request& req, std::string_view log_time,
                         std::string_view access_time);

// The request head as the broken-connection block shows it: request line,
// Host, the other headers sorted by canonical name, an empty line, each line
// ending in CR LF; Authorization, Proxy-Authorization and Cookie as "*".
std::string RequestHead(const httpserver::Request& req);

}  // namespace web
