// The web engine's text rules and form binding on arbitrary bytes. Nothing
// may crash, hang or trip a sanitizer, and these must hold:
//  - QueryUnescape(QueryEscape(x)) == x, and a query built from escaped
//    pieces parses back to exactly those pieces, without a malformed one;
//  - PathUnescape(EscapePath(x)) == x, and EscapePath writes only URL bytes;
//  - qvpath::Clean is idempotent, never empty, keeps a leading '/' and leaves no
//    "//" behind;
//  - goquote::Quote gives valid UTF-8 in double quotes with no raw control
//    character (C0, DEL, C1);
//  - RedirectBody's link holds no raw '"', '<' or '>';
//  - FormatDuration of -d is "-" followed by that of d;
//  - a multipart/form-data body built from the input's fields binds back to
//    exactly those fields;
//  - the accepted-list-URL rule accepts only https URLs of the list path on
//    the API host, without user information (checked by a plain parse).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "goquote/quote.hpp"
#include "internal/infrastructure/app/SiteURL.hpp"
#include "path/clean.hpp"
#include "unicase/case.hpp"
#include "web/engine.hpp"
#include "web/text.hpp"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view in, std::string_view out = {}) {
    std::fprintf(stderr, "fuzz_web: %s\n  input:  \"%s\"\n  output: \"%s\"\n", what,
                 goquote::Quote(in).c_str(), goquote::Quote(out).c_str());
    std::abort();
}

// ---- Form binding through a request context ---------------------------------

class FakeExchange : public httpserver::Exchange {
public:
    explicit FakeExchange(httpserver::Request r) : req_(std::move(r)) {}
    const httpserver::Request& request() const override { return req_; }
    boost::asio::ip::tcp::endpoint peer() const override { return {}; }
    bool peer_known() const override { return false; }
    using httpserver::Exchange::Send;
    boost::asio::awaitable<void> Send(const httpserver::PreparedHead&, const httpserver::SharedBytes&) override {
        sent_ = true;
        co_return;
    }
    bool sent() const override { return sent_; }

private:
    httpserver::Request req_;
    bool sent_ = false;
};

const web::Engine& TheEngine() {
    static const web::Engine* e = [] {
        web::SetProductionMode();
        return new web::Engine(web::EngineOptions{0});
    }();
    return *e;
}

bool Bind(std::string_view target, std::string_view content_type, std::string_view body, web::Values& out) {
    httpserver::Request req{boost::beast::http::verb::post, target, 11};
    if (!content_type.empty()) req.Set("Content-Type", content_type);
    req.body() = std::string(body);
    FakeExchange ex(std::move(req));
    web::Context c(TheEngine(), ex);
    // The binding reads the body through the exchange: run it to its end.
    boost::asio::io_context io;
    bool ok = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto bind = c.BindForm(out);
            ok = co_await std::move(bind);
        },
        boost::asio::detached);
    io.run();
    return ok;
}

// Arbitrary text: line 1 the query, line 2 the Content-Type, the rest the body.
void FuzzFormRaw(std::string_view in) {
    auto nl = in.find('\n');
    std::string_view query = in.substr(0, nl);
    std::string_view rest = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    nl = rest.find('\n');
    std::string_view ct = rest.substr(0, nl);
    std::string_view body = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // A target holds no spaces or control bytes; keep what Beast would take.
    std::string target = "/f?";
    for (char ch : query)
        if (static_cast<unsigned char>(ch) > 0x20 && ch != 0x7f) target += ch;
    web::Values out;
    Bind(target, ct, body, out);
}

// Fields "name=value" split at '&': names cut to [A-Za-z0-9_-], values any
// bytes that do not hold the delimiter. The body is written with CRLF line
// ends and must bind back to exactly these fields.
void FuzzFormBuilt(std::string_view in) {
    const std::string boundary = "xYz-0";
    const std::string delim = "\r\n--" + boundary;
    web::Values want;
    std::string body = "preamble\r\n";
    std::size_t fields = 0;
    while (!in.empty()) {
        auto amp = in.find('&');
        std::string_view piece = in.substr(0, amp);
        in = amp == std::string_view::npos ? std::string_view{} : in.substr(amp + 1);
        auto eq = piece.find('=');
        std::string name;
        for (char ch : piece.substr(0, eq))
            if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-') name += ch;
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        if (name.empty() || value.find("--" + boundary) != std::string_view::npos) continue;
        // A value whose end could join the delimiter ("...\r" + "\n--b") is fine;
        // one starting with "--" right after the headers is fine too.
        body += "--" + boundary + "\r\n";
        if (fields % 2) body += "Content-Type: text/plain\r\n";
        body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
        body += value;
        body += "\r\n";
        want[name].emplace_back(value);
        ++fields;
    }
    body += "--" + boundary + "--\r\n";
    web::Values got;
    if (!Bind("/f", "multipart/form-data; boundary=" + boundary, body, got))
        Fail("a well-formed multipart body was refused", body);
    if (got != want) Fail("a multipart body did not bind back to its fields", body);
}

// ---- Text rules -------------------------------------------------------------

bool ValidUTF8(std::string_view s, bool* has_control) {
    *has_control = false;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7f) *has_control = true;
            ++i;
            continue;
        }
        int n = b >= 0xf0 && b <= 0xf4 ? 4 : b >= 0xe0 ? 3 : b >= 0xc2 && b < 0xe0 ? 2 : 0;
        if (n == 0 || (n == 3 && b >= 0xf0) || i + n > s.size()) return false;
        std::uint32_t r = b & (0xff >> (n + 1));
        for (int k = 1; k < n; ++k) {
            unsigned char c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xc0) != 0x80) return false;
            r = r << 6 | (c & 0x3f);
        }
        if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10ffff)) || (r >= 0xd800 && r <= 0xdfff))
            return false;
        if (r >= 0x80 && r <= 0x9f) *has_control = true;
        i += n;
    }
    return true;
}

void FuzzText(std::string_view in) {
    // Query escaping round trip.
    std::string esc = web::QueryEscape(in), back;
    if (!web::QueryUnescape(esc, back) || back != in) Fail("QueryUnescape(QueryEscape(x)) != x", in, esc);
    bool ok = false;
    web::Values q = web::ParseQuery(esc + "=" + esc + "&k=" + esc, &ok);
    web::Values want;
    want[std::string(in)].emplace_back(in);
    want["k"].emplace_back(in);
    if (!ok || q != want) Fail("an escaped query did not parse back", in, esc);
    web::ParseQuery(in, &ok);

    // Path escaping.
    std::string pe = web::EscapePath(in);
    for (char ch : pe)
        if (static_cast<unsigned char>(ch) <= 0x20 || static_cast<unsigned char>(ch) >= 0x7f || ch == '?' ||
            ch == '#' || ch == '"' || ch == '<' || ch == '>' || ch == '\\')
            Fail("EscapePath left a byte a path may not hold", in, pe);
    if (!web::PathUnescape(pe, back) || back != in) Fail("PathUnescape(EscapePath(x)) != x", in, pe);

    // Cleaning.
    std::string c1 = qvpath::Clean(in);
    std::string c2 = qvpath::Clean(c1);
    if (c1 != c2) Fail("qvpath::Clean is not idempotent", in, c1);
    if (c1.empty()) Fail("qvpath::Clean gave an empty path", in);
    if (!in.empty() && in[0] == '/' && c1[0] != '/') Fail("qvpath::Clean lost the root", in, c1);
    if (c1.find("//") != std::string::npos) Fail("qvpath::Clean left \"//\"", in, c1);

    // Quoting.
    std::string qp = goquote::Quote(in);
    bool control = false;
    if (!ValidUTF8(qp, &control)) Fail("goquote::Quote gave invalid UTF-8", in, qp);
    if (control) Fail("goquote::Quote left a raw control character", in, qp);
    if (qp.size() < 2 || qp.front() != '"' || qp.back() != '"') Fail("goquote::Quote is not in quotes", in, qp);
    if (web::CharCount(in) > in.size()) Fail("CharCount above the byte count", in);

    // Redirect body.
    std::string rb = web::RedirectBody(in, 302);
    const std::string_view head = "<a href=\"";
    auto close = rb.rfind("\">");
    if (rb.compare(0, head.size(), head) != 0 || close == std::string::npos || close < head.size())
        Fail("RedirectBody is not a link", in, rb);
    std::string_view link = std::string_view(rb).substr(head.size(), close - head.size());
    if (link.find_first_of("\"<>") != std::string_view::npos) Fail("RedirectBody left markup in the link", in, rb);
    web::HexEscapeNonASCII(in);
    web::CanonicalHeaderKey(in);
    web::HtmlEscape(in);

    // Durations from the first eight bytes.
    if (in.size() >= 8) {
        std::int64_t ns;
        std::memcpy(&ns, in.data(), 8);
        std::string d = web::FormatDuration(ns);
        if (d.empty() || d.back() != 's') Fail("FormatDuration does not end in a unit", in, d);
        web::FormatLatency(ns);
        if (ns > 0 && web::FormatDuration(-ns) != "-" + d)
            Fail("FormatDuration(-d) != \"-\" + FormatDuration(d)", in, web::FormatDuration(-ns));
    }
}

// ---- The accepted-list-URL rule ---------------------------------------------

void FuzzListURL(std::string_view in) {
    static const char* const hosts[] = {"pokeapi.co", "127.0.0.1:8443", "[::1]:9000", "api.test"};
    for (const char* host : hosts) {
        if (!quorvane::app::AcceptedListURL(in, host)) continue;
        // Plain parse: scheme "https://", the authority up to the first of
        // "/?#", then the path up to the first of "?#".
        if (!unicase::EqualFoldASCII(in.substr(0, 8), "https://")) Fail("accepted a URL whose scheme is not https", in, host);
        std::string_view rest = in.substr(8);
        auto end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        if (authority.find('@') != std::string_view::npos) Fail("accepted a URL with user information", in, host);
        if (!unicase::EqualFoldASCII(authority, host)) Fail("accepted a URL of another host or port", in, host);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        std::string_view path = rest.substr(0, rest.find_first_of("?#"));
        if (path != "/api/v2/pokemon" && path != "/api/v2/pokemon/")
            Fail("accepted a URL whose path is not the list path", in, host);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    FuzzText(in);
    FuzzFormRaw(in);
    FuzzFormBuilt(in);
    FuzzListURL(in);
    return 0;
}
