/*
 * Turns a served request or a caught exception into the text logged for it. AppendAccessLine
 * builds the access line, and WriteAccessLine passes the finished string to the stdout writer,
 * waiting when that has no room. For failures, CaughtFrom reduces an exception to a Caught, whose
 * broken_connection flag then decides which block FailureBlock builds and whether RequestHead's
 * dump goes into it. Nothing is kept between calls, and writing the failure block is left to the
 * caller.
 */
#include "web/pipeline.hpp"

#include "web/text.hpp"

#include "goquote/quote.hpp"
#include "log/async.hpp"
#include "unicase/case.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <utility>

namespace web {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Codes outside 200 to 499, so 0 and 1xx as well as 5xx, take the last colour.
std::string_view StatusColor(int s) {
    if (s >= 200 && s < 300) return "\x1b[97;42m";
    if (s >= 300 && s < 400) return "\x1b[90;47m";
    if (s >= 400 && s < 500) return "\x1b[90;43m";
    return "\x1b[97;41m";
}

std::string_view MethodColor(std::string_view m) {
    if (m == "GET") return "\x1b[97;44m";
    if (m == "POST") return "\x1b[97;46m";
    if (m == "PUT") return "\x1b[90;43m";
    if (m == "DELETE") return "\x1b[97;41m";
    if (m == "PATCH") return "\x1b[97;42m";
    if (m == "HEAD") return "\x1b[97;45m";
    if (m == "OPTIONS") return "\x1b[90;47m";
    return "\x1b[0m";
}

// Widths count characters, not bytes; longer values are not cut.
void PadLeft(std::string& out, std::string_view s, std::size_t width) {
    std::size_t n = CharCount(s);
    if (n < width) out.append(width - n, ' ');
    out.append(s);
}

void PadRight(std::string& out, std::string_view s, std::size_t width) {
    std::size_t n = CharCount(s);
    out.append(s);
    if (n < width) out.append(width - n, ' ');
}

// Queues a line on stdout, waiting for room when the writer is full.
boost::asio::awaitable<void> WriteLine(std::string line) {
    // The coroutine owns `line`, so the caller's string may go while this waits. It is moved from
    // only after TryStdout has refused it, because the slow path still needs the whole text.
    if (qvlog::TryStdout(line)) co_return;
    auto queued = qvlog::AsyncStdout(std::move(line), boost::asio::use_awaitable);
    co_await std::move(queued);
}

// Only `text` is folded, so `lower_needle` must already be in lower case.
bool ContainsFolded(std::string_view text, std::string_view lower_needle) {
    return unicase::ToLowerASCII(text).find(lower_needle) != std::string::npos;
}

}  // namespace

std::string AccessLine(const AccessEntry& e) {
    std::string line;
    AppendAccessLine(line, e);
    return line;
}

void AppendAccessLine(std::string& line, const AccessEntry& e) {
    char status_buf[16];
    // to_chars writes no terminator, so the length comes from its end pointer; 16 bytes hold any
    // int, sign included.
    const std::size_t sn = static_cast<std::size_t>(std::to_chars(status_buf, status_buf + sizeof status_buf, e.status).ptr - status_buf);
    line.reserve(line.size() + 128 + e.path.size() + e.raw_query.size());
    line += "[QUORVANE] ";
    line += e.time;
    line += " |";
    // Colour codes are added outside the padding, so they never count towards a column's width.
    if (e.color) line += StatusColor(e.status);
    line += ' ';
    if (sn < 3) line.append(3 - sn, ' ');  // right-aligned in three columns, as "%3d"
    line.append(status_buf, sn);
    line += ' ';
    if (e.color) line += kReset;
    line += "| ";
    PadLeft(line, FormatLatency(e.latency_ns), 13);
    line += " | ";
    PadLeft(line, e.client, 15);
    line += " |";
    if (e.color) line += MethodColor(e.method);
    line += ' ';
    PadRight(line, e.method, 7);
    line += ' ';
    if (e.color) line += kReset;
    line += ' ';
    if (e.raw_query.empty()) {
        goquote::AppendQuoted(line, e.path);
    } else {
        // Joined before quoting so that one pair of quotes encloses both: "/p" and "q=1" give
        // "/p?q=1".
        std::string target;
        target.reserve(e.path.size() + 1 + e.raw_query.size());
        target.append(e.path);
        target += '?';
        target.append(e.raw_query);
        goquote::AppendQuoted(line, target);
    }
    line += '\n';
    // A null pointer and an empty list both add nothing. Numbers start at 1 with at least two
    // digits: "Error #01: ", later "Error #100: ".
    if (e.errors) {
        for (std::size_t i = 0; i < e.errors->size(); ++i) {
            char num[32];
            std::snprintf(num, sizeof num, "Error #%02zu: ", i + 1);
            line += num;
            line += (*e.errors)[i];
            line += '\n';
        }
    }
}

// Not a coroutine: the line is made from the entry's views at the call.
boost::asio::awaitable<void> WriteAccessLine(const AccessEntry& e) { return WriteLine(AccessLine(e)); }

// Only an error of the system can mean the client went away: a handler's own
// failure whose text mentions "broken pipe" is still a failure to report.
bool IsBrokenConnection(const std::exception& e) {
    // Both types are tested because Boost's system_error derives from std::runtime_error, not from
    // std::system_error.
    if (!dynamic_cast<const boost::system::system_error*>(&e) && !dynamic_cast<const std::system_error*>(&e))
        return false;
    return ContainsFolded(e.what(), "broken pipe") || ContainsFolded(e.what(), "connection reset by peer");
}

// Rethrowing is how the exception's type and text are reached, so `e` must not be null. Anything
// not derived from std::exception keeps the text "unknown failure" and counts as no broken
// connection.
Caught CaughtFrom(std::exception_ptr e, std::string trace) {
    Caught c{"unknown failure", std::move(trace), false};
    try {
        std::rethrow_exception(std::move(e));
    } catch (const std::exception& ex) {
        c.what = ex.what();
        c.broken_connection = IsBrokenConnection(ex);
    } catch (...) {
    }
    return c;
}

std::string RequestHead(const httpserver::Request& req) {
    std::string out;
    out.append(req.method_string());
    out.push_back(' ');
    out.append(req.target());
    out += req.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
    std::string_view target = req.target();
    // An absolute target carries its own authority: no Host line then.
    bool absolute = !target.empty() && target[0] != '/' && target.find("://") != std::string_view::npos;
    if (const httpserver::Field* host = req.find("Host"); !absolute && host && !host->value.empty()) {
        out += "Host: ";
        out.append(host->value);
        out += "\r\n";
    }
    std::vector<std::pair<std::string, std::string_view>> fields;
    for (const httpserver::Field& f : req.fields()) {
        std::string key = CanonicalHeaderKey(f.name);
        // Host has been dealt with above, and Trailer is left out of the dump.
        if (key == "Host" || key == "Trailer") continue;
        fields.emplace_back(std::move(key), f.value);
    }
    // Sorted by key for a stable dump; repeated keys keep their order, and
    // credentials are masked so the log never holds them.
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, v] : fields) {
        out += k;
        out += ": ";
        // Keys are canonical by now, so exact comparison covers every letter case. One "*"
        // replaces the whole value, hiding its length too.
        if (k == "Authorization" || k == "Proxy-Authorization" || k == "Cookie") out += "*";
        else out.append(v);
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

std::string FailureBlock(const Caught& c, const httpserver::Request& req, std::string_view log_time,
                         std::string_view access_time) {
    std::string block = "\n\n\x1b[31m";
    block += log_time;
    block += ' ';
    // A broken connection shows the request instead of a trace, and leaves `access_time` unused.
    if (c.broken_connection) {
        block += c.what;
        block += "\n";
        block += RequestHead(req);
    } else {
        block += "[Recovery] ";
        block += access_time;
        block += " failure caught while serving the request:\n";
        block += c.what;
        block += "\n";
        block += c.trace;
        // Adds the newline only when the trace lacks one, so the colour reset starts its own line;
        // an empty trace adds no blank line.
        if (!c.trace.empty() && c.trace.back() != '\n') block += "\n";
    }
    block += kReset;
    block += "\n";
    return block;
}

}  // namespace web
