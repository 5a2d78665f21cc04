// The checks of a request head (head_checks.hpp).
#include "http/head_checks.hpp"

#include "goquote/quote.hpp"
#include "unicase/case.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>

namespace httpserver::head {

namespace http = boost::beast::http;
namespace beast = boost::beast;

namespace {

// A character of a method (an RFC 9110 token).
bool is_tchar(char ch) {
    return ch > ' ' && ch < 0x7f && std::string_view("\"(),/:;<=>?@[\\]{}").find(ch) == std::string_view::npos;
}

}  // namespace

// Where the head at the start of `data` ends (just past its empty line), or
// npos while it has not all arrived. A line ends in LF, with or without a CR
// before it.
std::size_t head_end(std::string_view data) {
    for (std::size_t nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n', nl + 1)) {
        if (nl + 1 < data.size() && data[nl + 1] == '\n') return nl + 2;
        if (nl + 2 < data.size() && data[nl + 1] == '\r' && data[nl + 2] == '\n') return nl + 3;
    }
    return std::string_view::npos;
}

// The head as the parser takes it, when `head` differs from that: each line
// ending in LF alone ends in CRLF, and a request line's HTTP/1.2 to 1.9 reads
// HTTP/1.1. Empty when nothing needs to change, as for almost every head.
std::string normal_head(std::string_view head) {
    bool bare_lf = false;
    for (std::size_t nl = head.find('\n'); nl != std::string_view::npos; nl = head.find('\n', nl + 1))
        if (nl == 0 || head[nl - 1] != '\r') {
            bare_lf = true;
            break;
        }
    const std::size_t eol = head.find('\n');
    std::size_t line_end = eol;
    if (line_end > 0 && head[line_end - 1] == '\r') --line_end;
    const bool minor = line_end >= 8 && head.substr(line_end - 8, 7) == "HTTP/1." && head[line_end - 1] >= '2' &&
                       head[line_end - 1] <= '9';
    if (!bare_lf && !minor) return {};
    std::string out;
    out.reserve(head.size() + 64);
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) out += '\r';
        out += (minor && i == line_end - 1) ? '1' : head[i];
    }
    return out;
}

// False when the start of a request line that has not all arrived cannot
// begin a method.
bool method_prefix_ok(std::string_view data) {
    const std::string_view method = data.substr(0, data.find(' '));
    return std::all_of(method.begin(), method.end(), is_tchar);
}

// Checks a request line that came before the rest of its head, so that a
// malformed one is refused at once: "METHOD target HTTP/d.d", the method a
// token, the target without blanks or control bytes. The parser checks it
// again, in full, with the head.
error_code check_request_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) return http::error::bad_method;
    if (!method_prefix_ok(line)) return http::error::bad_method;
    for (char ch : line.substr(sp1 + 1, sp2 - sp1 - 1))
        if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f) return http::error::bad_target;
    const std::string_view v = line.substr(sp2 + 1);
    if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !std::isdigit(static_cast<unsigned char>(v[5])) ||
        v[6] != '.' || !std::isdigit(static_cast<unsigned char>(v[7])))
        return http::error::bad_version;
    return {};
}

// A request target the server accepts: origin form with well-formed percent
// escapes in its path, absolute form, or "*".
bool valid_target(std::string_view t) {
    if (t == "*") return true;
    if (t.empty()) return false;
    if (t[0] != '/') {
        auto p = t.find("://");
        if (p == std::string_view::npos || p == 0) return false;
        for (char c : t.substr(0, p))
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
                return false;
        t = t.substr(p + 3);
        auto slash = t.find('/');
        t = slash == std::string_view::npos ? std::string_view{} : t.substr(slash);
    }
    auto q = t.find('?');
    std::string_view path = t.substr(0, q);
    for (std::size_t i = 0; i < path.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        if (c < 0x21 || c == 0x7f) return false;
        if (c == '%') {
            if (i + 2 >= path.size()) return false;
            if (goquote::HexDigitValue(path[i + 1]) < 0 || goquote::HexDigitValue(path[i + 2]) < 0) return false;
            i += 2;
        }
    }
    return true;
}

bool has_token(std::string_view v, std::string_view token) {
    // Comma-separated, case-insensitive.
    while (!v.empty()) {
        auto c = v.find(',');
        auto part = v.substr(0, c);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        if (unicase::EqualFoldASCII(part, token)) return true;
        if (c == std::string_view::npos) break;
        v.remove_prefix(c + 1);
    }
    return false;
}

bool is_http_parse_error(error_code ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message &&
           ec != http::error::need_more && ec != http::error::need_buffer;
}

// True when the request line in buf ends in a well-formed "HTTP/d.d" that
// is not 1.x (answered 505, a garbled version gets 400).
bool well_formed_version(const ReadBuffer& buf) {
    std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
    auto eol = data.find('\n');
    if (eol == std::string_view::npos) return false;
    std::string_view line = data.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 8) return false;
    std::string_view v = line.substr(line.size() - 8);
    return v.substr(0, 5) == "HTTP/" && std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
           std::isdigit(static_cast<unsigned char>(v[7])) && v[5] != '1';
}

// "" when the request's Host is acceptable, else the body of its 400: HTTP/1.1
// needs exactly one Host field, and any Host must be an authority (a host
// name or address and an optional port, RFC 3986 characters only).
std::string_view check_host(const Request& req) {
    const Field* host = req.find("Host");
    if (!host) return req.version() >= 11 ? "400 Bad Request: missing required Host header" : "";
    if (req.count("Host") > 1) return "400 Bad Request: too many Host headers";
    static constexpr auto allowed = [] {
        std::array<bool, 256> t{};
        for (int c = '0'; c <= '9'; ++c) t[c] = true;
        for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
        for (char c : std::string_view("-._~!$&'()*+,;=:[]%")) t[static_cast<unsigned char>(c)] = true;
        return t;
    }();
    for (unsigned char ch : host->value)
        if (!allowed[ch]) return "400 Bad Request: malformed Host header";
    return "";
}

// False when the request names a transfer coding other than a single
// "chunked": the body's length could not be known, and the bytes after the
// head would be read as a request of their own (RFC 9112, 6.1).
bool only_chunked(const Request& req) {
    const Field* coding = req.find("Transfer-Encoding");
    if (!coding) return true;
    if (req.count("Transfer-Encoding") > 1) return false;
    std::string_view v = coding->value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return beast::iequals(v, "chunked");
}

}  // namespace httpserver::head
