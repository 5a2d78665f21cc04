/*
 * Converts text between its raw and wire forms for HTTP and formats values for logs and answers. A
 * raw query is cut into pieces before its keys and values are decoded, and query and path decoding
 * share one decoder that differs only in how it treats '+'. Durations are split into whole units,
 * with a common helper writing the fraction, and a redirect body is built from the HTML escaper
 * and the reason phrases. No state is kept between calls, so the functions can be called in any
 * order.
 */
#include "web/text.hpp"
#include "goquote/quote.hpp"

#include <algorithm>
#include <cstdio>

namespace web {

namespace {

// Indexed by half a byte, 0 to 15. The escapers loop over unsigned char so that `c >> 4` stays in
// that range for bytes of 0x80 and above.
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Percent-decoding; a '%' without two hex digits after it fails the whole
// piece rather than passing through, so a caller can drop or reject it.
bool Unescape(std::string_view s, std::string& out, bool plus_is_space) {
    // Clearing first lets a caller reuse one buffer for many pieces. After a failure `out` holds
    // whatever was decoded before the bad escape, so it counts only when the result is true.
    out.clear();
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both digits must lie inside `s`: "%4" has size 2 and fails here at i = 0, while
            // "%41" has size 3 and goes on.
            if (i + 2 >= s.size()) return false;
            int h = goquote::HexDigitValue(s[i + 1]), l = goquote::HexDigitValue(s[i + 2]);
            if (h < 0 || l < 0) return false;
            out.push_back(static_cast<char>(h * 16 + l));
            // Together with the loop's own step this passes the whole escape, so decoded output is
            // never decoded again: "%2541" gives "%41", not "A".
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return true;
}

void AppendFrac(std::string& out, std::uint64_t v, int digits) {
    // v holds `digits` fraction digits; writes ".ddd" without trailing zeros.
    char buf[16];
    int n = 0;
    for (int k = 0; k < digits; ++k) {
        // Filled from the right so that leading zeros survive: v = 50 with 3 digits becomes "050"
        // and is written as ".05".
        buf[digits - 1 - k] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    n = digits;
    while (n > 0 && buf[n - 1] == '0') --n;
    // A zero fraction writes nothing, not even the point, so two milliseconds read "2ms".
    if (n == 0) return;
    out.push_back('.');
    out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string_view FirstValue(const Values& v, std::string_view key) {
    auto it = v.find(key);
    // The view points into `v` and holds only while that entry is unchanged. An absent key and a
    // key whose first value is empty look the same to the caller.
    if (it == v.end() || it->second.empty()) return {};
    return it->second.front();
}

std::string FormatDuration(std::int64_t ns) {
    if (ns == 0) return "0s";
    std::string out;
    // Negated as unsigned because the lowest int64 has no positive counterpart; this way it gives
    // 2^63 without overflow.
    std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    if (ns < 0) out.push_back('-');
    if (u < 1'000'000'000ULL) {
        if (u < 1'000ULL) {
            out += std::to_string(u);
            out += "ns";
        } else if (u < 1'000'000ULL) {
            out += std::to_string(u / 1'000);
            AppendFrac(out, u % 1'000, 3);
            // The micro sign as its two UTF-8 bytes, which makes the text one byte longer than its
            // character count.
            out += "\xC2\xB5s";
        } else {
            out += std::to_string(u / 1'000'000);
            AppendFrac(out, u % 1'000'000, 6);
            out += "ms";
        }
        return out;
    }
    std::uint64_t secs = u / 1'000'000'000ULL, frac = u % 1'000'000'000ULL;
    std::uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
    if (h) out += std::to_string(h) + "h";
    // Minutes are written once hours are, even when zero: 3603.5 s gives h = 1, m = 0, s = 3 and
    // reads "1h0m3.5s".
    if (h || m) out += std::to_string(m) + "m";
    out += std::to_string(s);
    AppendFrac(out, frac, 9);
    out += "s";
    return out;
}

// Above a minute the fraction of a second is noise in a log column: it is cut.
std::string FormatLatency(std::int64_t ns) {
    // Cuts rather than rounds, so 61.9 s becomes "1m1s". Negative durations never pass the test
    // and keep their fraction.
    if (ns > 60'000'000'000LL) ns -= ns % 1'000'000'000LL;
    return FormatDuration(ns);
}

// Each byte of invalid UTF-8 counts as one character, so widths stay bounded
// by the byte length whatever a client sends.
std::size_t CharCount(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {  // ASCII: one byte, one character
            ++i;
            ++n;
            continue;
        }
        char32_t r;
        std::size_t len = goquote::DecodeRune(s, i, r);
        // A length of 0 still moves on one byte, without which the loop would not end.
        i += len ? len : 1;
        ++n;
    }
    return n;
}

bool QueryUnescape(std::string_view s, std::string& out) { return Unescape(s, out, true); }
bool PathUnescape(std::string_view s, std::string& out) { return Unescape(s, out, false); }

Values ParseQuery(std::string_view raw, bool* ok) {
    Values v;
    bool good = true;
    std::string key, value;
    while (!raw.empty()) {
        auto amp = raw.find('&');
        std::string_view piece = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
        if (piece.empty()) continue;
        // A piece holding ';' is dropped and the query reported as bad:
        // readers that split on ';' and readers that do not would disagree
        // on its keys.
        if (piece.find(';') != std::string_view::npos) {
            // The test sees the raw piece, so an encoded "%3B" passes it and decodes to ';' later.
            good = false;
            continue;
        }
        // Split before decoding, so an encoded '=' stays part of its side: "a%3Db=c=d" gives key
        // "a=b" and value "c=d". Without '=' the value is empty.
        auto eq = piece.find('=');
        std::string_view k = piece.substr(0, eq);
        std::string_view val = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        // A bad escape in either half drops the pair, but pieces before and after it are still
        // kept.
        if (!QueryUnescape(k, key) || !QueryUnescape(val, value)) {
            good = false;
            continue;
        }
        auto it = v.find(key);
        if (it == v.end()) it = v.emplace(key, std::vector<std::string>{}).first;
        it->second.push_back(value);
    }
    if (ok) *ok = good;
    return v;
}

std::string QueryEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 3);
    for (unsigned char c : s) {
        // A literal '+' is not in the kept set and becomes "%2B", so QueryUnescape can tell it
        // from an escaped space.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHexUpper[c >> 4]);
            out.push_back(kHexUpper[c & 15]);
        }
    }
    return out;
}

std::string EscapePath(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // Only adds to the kept set. '%' is not in it, so input that is already escaped is escaped
        // again: "%20" becomes "%2520".
        switch (c) {
            case '-': case '_': case '.': case '~':
            case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
                keep = true;
        }
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHexUpper[c >> 4]);
            out.push_back(kHexUpper[c & 15]);
        }
    }
    return out;
}

std::string FormatIP(std::span<const unsigned char> ip) {
    std::string out;
    // A dotted quad (at most 15 bytes) fits the string's own storage, so it
    // costs no allocation.
    auto dotted = [](std::span<const unsigned char> v4) {
        std::string text;
        for (std::size_t k = 0; k < 4; ++k) {
            if (k) text += '.';
            const unsigned b = v4[k];
            if (b >= 100) text += static_cast<char>('0' + b / 100);
            // Tested on the whole value, not on the digit, so 105 keeps its middle zero.
            if (b >= 10) text += static_cast<char>('0' + b / 10 % 10);
            text += static_cast<char>('0' + b % 10);
        }
        return text;
    };
    if (ip.size() == 4) return dotted(ip);
    if (ip.size() != 16) return out;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(ip.begin(), ip.begin() + 12, kMapped)) return dotted(ip.subspan(12));
    unsigned group[8];
    // Bytes are in network order: 0x01, 0x02 form the group 0x0102, printed as "102".
    for (std::size_t k = 0; k < 8; ++k) group[k] = ip[2 * k] << 8 | ip[2 * k + 1];
    // The first longest run of zero groups, when it spans two or more.
    std::size_t best = 8, best_len = 1;
    for (std::size_t k = 0; k < 8;) {
        std::size_t end = k;
        while (end < 8 && group[end] == 0) ++end;
        // Strictly greater, with `best_len` starting at 1: a lone zero group is not shortened and
        // the first of equal runs wins, so 2001:db8:0:0:1:0:0:1 gives "2001:db8::1:0:0:1". With no
        // such run `best` stays 8, which the writing loop never reaches.
        if (end - k > best_len) {
            best = k;
            best_len = end - k;
        }
        k = end == k ? k + 1 : end;
    }
    for (std::size_t k = 0; k < 8; ++k) {
        if (k == best) {
            out += "::";
            k += best_len - 1;
            continue;
        }
        // The "::" already separates its neighbours, so no further colon follows it.
        if (!out.empty() && out.back() != ':') out.push_back(':');
        char buf[8];
        int n = std::snprintf(buf, sizeof buf, "%x", group[k]);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string HtmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (char c : s) {
        // Each input character is replaced once, so the '&' of a written entity is not escaped
        // again. Both quote characters are covered, which lets RedirectBody put the result inside
        // a quoted attribute.
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string_view StatusText(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
    }
    return "";
}

std::string RedirectBody(std::string_view location, int status) {
    std::string out = "<a href=\"";
    out += HtmlEscape(location);
    out += "\">";
    out += StatusText(status);
    out += "</a>.\n\n";
    return out;
}

std::string HexEscapeNonASCII(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        // ASCII passes unchanged, '%' included, so escapes already in `s` are not doubled; a
        // two-byte character such as C3 A9 becomes "%C3%A9".
        if (c >= 0x80) {
            out.push_back('%');
            out.push_back(kHexUpper[c >> 4]);
            out.push_back(kHexUpper[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
    for (unsigned char c : name) {
        bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        // All bytes are checked before any letter changes, so a refused name comes back whole
        // rather than half converted.
        if (!token) return std::string(name);
    }
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // The next letter is raised only after a '-', and others are lowered: "content-TYPE"
        // becomes "Content-Type".
        upper = c == '-';
    }
    return out;
}

}  // namespace web
