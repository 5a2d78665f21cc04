// The request record and the parser that fills it, without a socket.
#include "http/request.hpp"
#include "http/request_parser.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace http = boost::beast::http;

namespace {

// The whole of `bytes` given to a fresh parser at once, as the server gives
// a head that has come whole.
struct Parsed {
    httpserver::RequestParser parser;
    boost::beast::error_code ec;
    std::size_t used = 0;
    explicit Parsed(const std::string& bytes, std::size_t limit = 1 << 20) {
        parser.header_limit(static_cast<std::uint32_t>(limit));
        used = parser.feed(boost::asio::buffer(bytes), ec);
    }
};

bool inside(std::string_view part, const std::string& whole) {
    const std::less_equal<const char*> le;
    return le(whole.data(), part.data()) && le(part.data() + part.size(), whole.data() + whole.size());
}

}  // namespace

// The request line and the fields as the record gives them: names as sent,
// values without the blanks around them, every view into the parsed bytes
// but a folded value's.
TEST(RequestParser, FillsTheRecordWithViews) {
    struct Case {
        std::string head;
        http::verb verb;
        std::string method, target;
        unsigned version;
        std::vector<std::pair<std::string, std::string>> fields;
    } cases[] = {
        {"GET /a?b=1 HTTP/1.1\r\nHost: x\r\nx-Two:  2 \t\r\n\r\n", http::verb::get, "GET", "/a?b=1", 11,
         {{"Host", "x"}, {"x-Two", "2"}}},
        {"BREW /pot HTTP/1.0\r\nEmpty:\r\n\r\n", http::verb::unknown, "BREW", "/pot", 10, {{"Empty", ""}}},
        {"OPTIONS * HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", http::verb::options, "OPTIONS", "*", 11,
         {{"Host", "x"}, {"Host", "y"}}},
        {"GET http://h/x HTTP/1.1\r\nCookie: " + std::string(200'000, 'c') + "\r\n\r\n", http::verb::get, "GET",
         "http://h/x", 11, {{"Cookie", std::string(200'000, 'c')}}},
        {"GET / HTTP/1.1\r\nX-" + std::string(100'000, 'n') + ": v\r\n\r\n", http::verb::get, "GET", "/", 11,
         {{"X-" + std::string(100'000, 'n'), "v"}}},
    };
    for (const auto& k : cases) {
        Parsed p(k.head);
        ASSERT_FALSE(p.ec) << k.head.substr(0, 40) << ": " << p.ec.message();
        ASSERT_TRUE(p.parser.is_header_done());
        EXPECT_EQ(p.used, k.head.size());
        const httpserver::Request& req = p.parser.get();
        EXPECT_EQ(req.method(), k.verb);
        EXPECT_EQ(req.method_string(), k.method);
        EXPECT_EQ(req.target(), k.target);
        EXPECT_EQ(req.version(), k.version);
        EXPECT_TRUE(inside(req.method_string(), k.head) && inside(req.target(), k.head));
        ASSERT_EQ(req.fields().size(), k.fields.size()) << k.head.substr(0, 40);
        for (std::size_t i = 0; i < k.fields.size(); ++i) {
            EXPECT_EQ(req.fields()[i].name, k.fields[i].first);
            EXPECT_EQ(req.fields()[i].value, k.fields[i].second);
            EXPECT_TRUE(inside(req.fields()[i].name, k.head) && inside(req.fields()[i].value, k.head));
        }
    }
    // A value folded over lines is joined by Beast in space of its own: the
    // record keeps a copy, which outlives the bytes parsed.
    auto head = std::make_unique<std::string>("GET / HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n");
    Parsed p(*head);
    ASSERT_FALSE(p.ec) << p.ec.message();
    head.reset();
    ASSERT_EQ(p.parser.get().fields().size(), 1u);
    EXPECT_EQ(p.parser.get().fields()[0].value, "one two");
}

// What the parser refuses, and where the head's limit falls.
TEST(RequestParser, Errors) {
    struct Case {
        std::string head;
        http::error want;
    } cases[] = {
        {"GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", http::error::bad_field},
        {"GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n", http::error::bad_value},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", http::error::multiple_content_length},
        {"GET / HTTP/1.1\r\nX-A: " + std::string(2000, 'a') + "\r\n\r\n", http::error::header_limit},
    };
    cases[1].head = std::string("GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 29);
    for (const auto& k : cases) {
        Parsed p(k.head, 1024);
        EXPECT_EQ(p.ec, k.want) << k.head.substr(0, 40) << ": " << p.ec.message();
    }
}

// A chunked trailer of up to 4 KiB ("Host: " + value + CRLF, then CRLF) is
// dropped; one byte more ends parsing with header_limit. Trailer fields never
// reach the record.
TEST(RequestParser, TrailersAreDroppedAndBounded) {
    for (std::size_t value : {4096u - 10u, 4096u - 9u}) {
        const std::string bytes = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nHost: " +
                                  std::string(value, 't') + "\r\n\r\n";
        httpserver::RequestParser parser;
        parser.eager(true);
        char body[8];
        parser.body_into(body, sizeof body);
        boost::beast::error_code ec;
        parser.feed(boost::asio::buffer(bytes), ec);
        if (value == 4096u - 10u) {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_TRUE(parser.is_done());
            EXPECT_EQ(std::string(body, parser.body_end()), "abc");
        } else {
            EXPECT_EQ(ec, http::error::header_limit);
        }
        ASSERT_EQ(parser.get().fields().size(), 2u);
        EXPECT_EQ(parser.get().fields()[0].value, "x");
    }
}

// Lookups ignore ASCII case; keep-alive follows the version and every
// Connection field.
TEST(Request, LookupsAndKeepAlive) {
    httpserver::Request req{http::verb::get, "/", 11};
    req.Add("Accept-Encoding", "gzip");
    req.Add("accept-encoding", "br");
    ASSERT_NE(req.find("ACCEPT-ENCODING"), nullptr);
    EXPECT_EQ(req.find("ACCEPT-ENCODING")->value, "gzip");
    EXPECT_EQ(req.count("accept-Encoding"), 2u);
    EXPECT_EQ(req.find("Accept"), nullptr);
    EXPECT_EQ(req.count("Accept"), 0u);

    struct Case {
        unsigned version;
        std::vector<std::string> connection;
        bool keep;
    } cases[] = {
        {11, {}, true},
        {11, {"Close"}, false},
        {11, {"keep-alive", "upgrade, close"}, false},
        {10, {}, false},
        {10, {"Keep-Alive"}, true},
        {10, {"keep-alive, close"}, false},
        {10, {"x", "keep-alive"}, true},
    };
    for (const auto& k : cases) {
        httpserver::Request r{"GET", "/", k.version};
        for (const auto& v : k.connection) r.Add("Connection", v);
        EXPECT_EQ(r.keep_alive(), k.keep) << k.version << " " << k.connection.size();
    }
}

// A request made by hand keeps copies; Set replaces every field of its name;
// a copy of the record stays valid when the original has gone.
TEST(Request, MadeByHand) {
    auto original = std::make_unique<httpserver::Request>("PURGE", "/x", 10);
    {
        std::string name = "Host", value = "a";
        original->Add(name, value);
        original->Add("host", "b");
        original->Add("X", "1");
        original->Set("HOST", "c");
        name = value = "overwritten";
    }
    for (int i = 0; i < 100; ++i) original->Add(std::string("F").append(std::to_string(i)), std::string(i, 'v'));
    httpserver::Request copy = *original;
    original.reset();
    EXPECT_EQ(copy.method(), http::verb::purge);
    EXPECT_EQ(copy.method_string(), "PURGE");
    EXPECT_EQ(copy.target(), "/x");
    EXPECT_EQ(copy.version(), 10u);
    ASSERT_EQ(copy.fields().size(), 102u);
    EXPECT_EQ(copy.fields()[0].name, "X");
    EXPECT_EQ(copy.fields()[1].name, "HOST");
    EXPECT_EQ(copy.fields()[1].value, "c");
    EXPECT_EQ(copy.fields()[101].value, std::string(99, 'v'));
    EXPECT_GT(copy.held_bytes(), 102 * sizeof(httpserver::Field));
}
