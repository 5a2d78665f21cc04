// The access line and the recovery's blocks as functions of what happened.
#include "web/pipeline.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

namespace http = boost::beast::http;

// Each row fixes the whole line, so any change in padding, quoting or units shows up here.
TEST(Pipeline, AccessLine) {
    // The entries point to these lists instead of holding them, so the lists must outlive the
    // table.
    const std::vector<std::string> one_error = {"write tcp 127.0.0.1:8080->127.0.0.1:5000: write: broken pipe"};
    const std::vector<std::string> two_errors = {"a", "b"};
    const std::string_view T = "2026/12/31 - 23:59:59";
    // Times are in nanoseconds: 1'500'000 gives 1.5ms, and 75'400'000'000 gives 1m15s without the
    // fraction. Time is right-aligned to 13 characters and the address to 15, with µ counted as
    // one; the method is padded to 7. The "?" appears only with a query, and quotes and control
    // bytes in the path are escaped.
    struct Case {
        web::AccessEntry e;
        std::string want;
    } cases[] = {
        {{T, 200, 1'500'000, "127.0.0.1", "GET", "/pagination", "slug=a+b"},
         "[QUORVANE] 2026/12/31 - 23:59:59 | 200 |         1.5ms |       127.0.0.1 | GET      "
         "\"/pagination?slug=a+b\"\n"},
        {{T, 304, 850, "::1", "GET", "/", ""},
         "[QUORVANE] 2026/12/31 - 23:59:59 | 304 |         850ns |             ::1 | GET      \"/\"\n"},
        {{T, 404, 75'400'000'000, "", "OPTIONS", "/a\"b\x01", ""},
         "[QUORVANE] 2026/12/31 - 23:59:59 | 404 |         1m15s |                 | OPTIONS  "
         "\"/a\\\"b\\x01\"\n"},
        {{T, 500, 0, "10.0.0.1", "PROPFIND", "/é", ""},  // longer than 7: not cut; é is one character
         "[QUORVANE] 2026/12/31 - 23:59:59 | 500 |            0s |        10.0.0.1 | PROPFIND  \"/é\"\n"},
        {{T, 7, 1, "127.0.0.1", "GET", "/", ""},  // a status of fewer digits is right-aligned
         "[QUORVANE] 2026/12/31 - 23:59:59 |   7 |           1ns |       127.0.0.1 | GET      \"/\"\n"},
        {{T, 200, 2'000, "127.0.0.1", "GET", "/", "", &one_error},
         "[QUORVANE] 2026/12/31 - 23:59:59 | 200 |           2µs |       127.0.0.1 | GET      \"/\"\n"
         "Error #01: write tcp 127.0.0.1:8080->127.0.0.1:5000: write: broken pipe\n"},
        {{T, 200, 1, "127.0.0.1", "GET", "/", "", &two_errors},
         "[QUORVANE] 2026/12/31 - 23:59:59 | 200 |           1ns |       127.0.0.1 | GET      \"/\"\n"
         "Error #01: a\nError #02: b\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(web::AccessLine(c.e), c.want);
        // The text already in the buffer shows that the line is appended and nothing before it is
        // overwritten.
        std::string kept = "previous line\n";  // a reused buffer keeps what it holds
        web::AppendAccessLine(kept, c.e);
        EXPECT_EQ(kept, "previous line\n" + c.want);
    }
}

// With colour on, the status stands in its class's colour and the method in
// its own (an unknown one in the reset code), each followed by the reset.
TEST(Pipeline, AccessLineColours) {
    struct Case {
        int status;
        std::string_view method, status_colour, method_colour;
    } cases[] = {
        {200, "GET", "\x1b[97;42m", "\x1b[97;44m"},
        {302, "HEAD", "\x1b[90;47m", "\x1b[97;45m"},
        {404, "BREW", "\x1b[90;43m", "\x1b[0m"},
        {503, "DELETE", "\x1b[97;41m", "\x1b[97;41m"},
    };
    for (const Case& c : cases) {
        // The last two values are the absent error list and the switch for colour.
        const web::AccessEntry e{"2026/12/31 - 23:59:59", c.status, 1'000'000, "127.0.0.1", c.method, "/", "",
                                 nullptr, true};
        // The padding stands inside the coloured field, so "GET" is followed by four blanks and
        // one more before the reset. resize would also cut, but no method in the table is longer
        // than 7.
        std::string method(c.method);
        method.resize(7, ' ');
        EXPECT_EQ(web::AccessLine(e), "[QUORVANE] 2026/12/31 - 23:59:59 |" + std::string(c.status_colour) + " " +
                                          std::to_string(c.status) + " \x1b[0m|           1ms |       127.0.0.1 |" +
                                          std::string(c.method_colour) + " " + method + " \x1b[0m \"/\"\n");
    }
}

TEST(Pipeline, CaughtFailures) {
    // `e` is taken by value with its own type, so the exception pointer holds exactly the type
    // named in the row, down to a plain int.
    auto caught = [](auto e) { return web::CaughtFrom(std::make_exception_ptr(e), "trace"); };
    // The error code decides whether the connection counts as broken, not the text: a
    // runtime_error saying "broken pipe" does not, a system error with that code does, from Boost
    // or the standard library alike. A timeout is a system error but not a broken connection.
    struct Case {
        web::Caught got;
        std::string what;
        bool broken;
    } cases[] = {
        {caught(std::runtime_error("template: x:1: boom")), "template: x:1: boom", false},
        {caught(std::runtime_error("broken pipe")), "broken pipe", false},  // not a system error
        {caught(boost::system::system_error(boost::asio::error::broken_pipe, "write")), "", true},
        {caught(std::system_error(std::make_error_code(std::errc::connection_reset), "write")), "", true},
        {caught(std::system_error(std::make_error_code(std::errc::timed_out), "write")), "", false},
        {caught(42), "unknown failure", false},
    };
    for (const Case& c : cases) {
        // Rows with a system error leave `what` empty, as its wording is up to the library and
        // platform.
        if (!c.what.empty()) {
            EXPECT_EQ(c.got.what, c.what);
        }
        EXPECT_EQ(c.got.broken_connection, c.broken) << c.got.what;
        EXPECT_EQ(c.got.trace, "trace");
    }
}

TEST(Pipeline, FailureBlocks) {
    // The fields are set out of order and partly in lower case, to show that the block puts Host
    // first, sorts the others and writes their names in canonical case, with "*" for the values of
    // Authorization and Cookie.
    httpserver::Request req{http::verb::get, "/p?q=1", 11};
    req.Set("Host", "example");
    req.Set("x-b", "2");
    req.Set("authorization", "Basic secret");
    req.Set("Accept", "*/*");
    req.Set("cookie", "id=secret");
    // With a full URL as the target the expected block has no Host line, and version 10 is written
    // as HTTP/1.0.
    httpserver::Request absolute{http::verb::get, "http://h/x", 10};
    absolute.Set("Host", "h");
    const std::string start = "\n\n\x1b[31m2026/12/31 23:59:59 ";
    // A broken connection gives the message and the request's head but leaves out the trace, hence
    // "unused". Other failures give the [Recovery] line, message and trace but not the request.
    // Both end with the colour reset.
    struct Case {
        web::Caught caught;
        const httpserver::Request* req;
        std::string want;
    } cases[] = {
        {{"template: x:1: boom", "frame 1\nframe 2\n", false}, &req,
         start + "[Recovery] 2026/12/31 - 23:59:59 failure caught while serving the request:\n"
                 "template: x:1: boom\nframe 1\nframe 2\n\x1b[0m\n"},
        {{"boom", "frame", false}, &req,  // a trace without its last line end gets one
         start + "[Recovery] 2026/12/31 - 23:59:59 failure caught while serving the request:\nboom\nframe\n"
                 "\x1b[0m\n"},
        {{"write: broken pipe", "unused", true}, &req,
         start + "write: broken pipe\nGET /p?q=1 HTTP/1.1\r\nHost: example\r\nAccept: */*\r\n"
                 "Authorization: *\r\nCookie: *\r\nX-B: 2\r\n\r\n\x1b[0m\n"},
        {{"connection reset by peer", "", true}, &absolute,
         start + "connection reset by peer\nGET http://h/x HTTP/1.0\r\n\r\n\x1b[0m\n"},
    };
    // Both time texts are passed in, the first for the start of the block and the second for the
    // [Recovery] line, so the expected text can be fixed.
    for (const Case& c : cases)
        EXPECT_EQ(web::FailureBlock(c.caught, *c.req, "2026/12/31 23:59:59", "2026/12/31 - 23:59:59"), c.want);
}
