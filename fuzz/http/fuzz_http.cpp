// Arbitrary bytes as one HTTP request: read by the server's request parser
// with its limits (1 MiB head, 32 MiB body; parsing must never throw, an
// exception ends the run as a crash), then, when a whole request
// was read, served by a web engine with a few routes whose handlers read the
// query, the form and the headers, and redirect to a location from the query.
// Nothing may crash, hang or trip a sanitizer; each field of the parsed
// record has a name without blanks, colons or line ends, and a value
// without line ends; and the answer must hold:
//  - a status of 200-599;
//  - header values without CR or LF (no header injection);
//  - a trailing-slash redirect (301) that stays on the site: its Location
//    starts with one '/', not "//" or "/\".
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include "http/request_parser.hpp"

#include "goquote/quote.hpp"
#include "web/engine.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

[[noreturn]] void Fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "fuzz_http: %s: %s\n", what, goquote::Quote(detail).c_str());
    std::abort();
}

class FakeExchange : public httpserver::Exchange {
public:
    explicit FakeExchange(httpserver::Request r) : req_(std::move(r)) {}
    const httpserver::Request& request() const override { return req_; }
    asio::ip::tcp::endpoint peer() const override { return {asio::ip::make_address("127.0.0.1"), 40000}; }
    bool peer_known() const override { return true; }
    using httpserver::Exchange::Send;
    asio::awaitable<void> Send(const httpserver::PreparedHead& head, const httpserver::SharedBytes&) override {
        if (sent_) Fail("an answer was sent twice", head.text);
        sent_ = true;
        head_ = head;
        co_return;
    }
    bool sent() const override { return sent_; }
    const httpserver::PreparedHead& answer() const { return head_; }

private:
    httpserver::Request req_;
    httpserver::PreparedHead head_;
    bool sent_ = false;
};

asio::awaitable<void> Echo(web::Context& c) {
    web::Values form;
    auto bind = c.BindForm(form);
    const bool ok = co_await std::move(bind);
    std::string out = ok ? "ok\n" : "bad form\n";
    for (const auto& [k, vs] : c.Query())
        for (const auto& v : vs) out += k + "=" + v + "\n";
    out += std::string(c.Header("Host")) + " " + c.ClientIP() + " " + c.Path() + "\n";
    auto send = c.Data(200, "text/plain", std::move(out));
    co_await std::move(send);
}

asio::awaitable<void> Redirect(web::Context& c) {
    web::Values q = c.Query();  // owns the location the lazy awaitable views
    auto send = c.Redirect(302, web::FirstValue(q, "to"));
    co_await std::move(send);
}

const web::Engine& TheEngine() {
    static const web::Engine* e = [] {
        web::SetProductionMode();
        auto* engine = new web::Engine(web::EngineOptions{0});
        for (const char* p : {"/", "/a", "/a/b", "/x y", "/caf\xc3\xa9"}) engine->GET(p, Echo);
        engine->GET("/r", Redirect);
        return engine;
    }();
    return *e;
}

void Check(const httpserver::PreparedHead& head) {
    const unsigned status = head.status;
    if (status < 200 || status > 599) Fail("status out of range", std::to_string(status));
    // Every line of the head ends in CRLF, and no CR or LF stands alone in
    // one: a value cannot start a field of its own.
    std::string_view text = head.text;
    std::string_view location;
    for (std::size_t eol; !text.empty(); text.remove_prefix(eol + 2)) {
        eol = text.find("\r\n");
        if (eol == std::string_view::npos) Fail("a head line without its CRLF", text);
        const std::string_view line = text.substr(0, eol);
        if (line.find_first_of("\r\n") != std::string_view::npos) Fail("a header value holds CR or LF", line);
        if (line.size() > 10 && boost::beast::iequals(line.substr(0, 10), "Location: ")) location = line.substr(10);
    }
    if (status == 301) {
        std::string_view loc = location;
        if (loc.empty() || loc[0] != '/' || (loc.size() > 1 && (loc[1] == '/' || loc[1] == '\\')))
            Fail("a trailing-slash redirect leaves the site", loc);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The access log writes a line per request to stdout: send it nowhere.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    TheEngine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    httpserver::RequestParser parser;
    parser.header_limit(1u << 20);
    parser.body_limit(32u << 20);
    parser.eager(true);
    // A body never decodes to more bytes than the input holds.
    std::string body(size, '\0');
    parser.body_into(body.data(), body.size());
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (used < size && !parser.is_done()) {
        used += parser.feed(asio::buffer(data + used, size - used), ec);
        if (ec) break;
    }
    if (ec == http::error::need_more || (!ec && !parser.is_done())) {
        ec = {};
        parser.put_eof(ec);
    }
    if (ec || !parser.is_done()) return 0;

    // The record views `data`, which outlives the exchange.
    httpserver::Request req = std::move(parser.get());
    for (const auto& f : req.fields())
        if (f.name.empty() || f.name.find_first_of("\r\n: ") != std::string_view::npos ||
            f.value.find_first_of("\r\n") != std::string_view::npos)
            Fail("a field of the record is malformed", std::string(f.name) + ": " + std::string(f.value));
    req.body().assign(body.data(), static_cast<std::size_t>(parser.body_end() - body.data()));
    FakeExchange ex(std::move(req));
    asio::io_context io;
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto serve = TheEngine().Serve(ex);
            co_await std::move(serve);
            finished = true;
        },
        asio::detached);
    io.run();
    if (!finished) Fail("serving did not finish", "");
    if (ex.sent()) Check(ex.answer());
    return 0;
}
