// Parsing, validation with Go's error texts, input repairs, and error texts.
#include "json/json.hpp"

#include "goquote/quote.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qjson::detail {
namespace {

constexpr std::size_t kMaxDepth = 10000;  // Go's nesting limit

simdjson::dom::parser& ThreadParser() {
    thread_local simdjson::dom::parser parser = [] {
        simdjson::dom::parser p;
        if (p.allocate(1 << 16, kMaxDepth) != simdjson::SUCCESS) {
            // Out of memory: parse() allocates again on demand (and fails there).
        }
        return p;
    }();
    return parser;
}

// Only for inputs nested within Go's limit that simdjson at kMaxDepth refuses.
simdjson::dom::parser& DeepParser() {
    thread_local simdjson::dom::parser parser = [] {
        simdjson::dom::parser p;
        if (p.allocate(1 << 16, kMaxDepth + 1) != simdjson::SUCCESS) {
            // As in ThreadParser: parse() fails there.
        }
        return p;
    }();
    return parser;
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Each byte that is not part of a valid UTF-8 sequence becomes U+FFFD.
std::string SanitiseUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (std::size_t i = 0; i < s.size();) {
        char32_t r;
        std::size_t n = goquote::DecodeRune(s, i, r);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += 1;
        } else {
            out.append(s.data() + i, n);
            i += n;
        }
    }
    return out;
}

// Checks `s` against JSON's grammar; returns "" or Go's text for the first
// fault.
std::string Check(std::string_view s) {
    const std::size_t n = s.size();
    std::size_t i = 0;
    std::vector<char> stack;
    const std::string eof = "unexpected end of JSON input";
    // At the end of input Go's scanner reads one more blank, so a literal or
    // number cut short is reported as a bad ' '.
    auto bad = [&](const std::string& where) {
        // The byte is quoted as Go's scanner does: taken as a code point.
        unsigned char c = i < n ? (unsigned char)s[i] : ' ';
        std::string text = "invalid character ";
        goquote::AppendQuotedRune(text, c);
        return text + " " + where;
    };
    auto ws = [&] { while (i < n && IsJSONSpace(s[i])) ++i; };
    auto string = [&]() -> std::string {  // at '"'
        for (++i;;) {
            if (i >= n) return eof;
            unsigned char c = s[i];
            if (c == '"') { ++i; return ""; }
            if (c < 0x20) return bad("in string literal");
            if (c != '\\') { ++i; continue; }
            if (++i >= n) return bad("in string escape code");
            c = s[i];
            if (c == 'u') {
                for (int k = 0; k < 4; ++k) {
                    if (++i >= n || goquote::HexDigitValue(s[i]) < 0) return bad("in \\u hexadecimal character escape");
                }
                ++i;
            } else if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' ||
                       c == 'n' || c == 'r' || c == 't') {
                ++i;
            } else {
                return bad("in string escape code");
            }
        }
    };
    auto key = [&]() -> std::string {  // at '"'; through the ':'
        std::string e = string();
        if (!e.empty()) return e;
        ws();
        if (i >= n) return eof;
        if (s[i] != ':') return bad("after object key");
        ++i;
        return "";
    };
    auto digits = [&] { while (i < n && IsDigit(s[i])) ++i; };
    bool want_value = true;
    for (;;) {
        ws();
        if (want_value) {
            if (i >= n) return eof;
            char c = s[i];
            if (c == '{' || c == '[') {
                stack.push_back(c);
                if (stack.size() > kMaxDepth) return bad("exceeded max depth");
                ++i;
                ws();
                if (i >= n) return eof;
                if (s[i] == (c == '{' ? '}' : ']')) {
                    ++i;
                    stack.pop_back();
                    want_value = false;
                } else if (c == '{') {
                    if (s[i] != '"') return bad("looking for beginning of object key string");
                    if (auto e = key(); !e.empty()) return e;
                }
                continue;
            }
            want_value = false;
            if (c == '"') {
                if (auto e = string(); !e.empty()) return e;
            } else if (c == '-' || IsDigit(c)) {
                if (c == '-') {
                    if (++i >= n || !IsDigit(s[i])) return bad("in numeric literal");
                }
                if (s[i] == '0') ++i; else digits();
                if (i < n && s[i] == '.') {
                    if (++i >= n || !IsDigit(s[i]))
                        return bad("after decimal point in numeric literal");
                    digits();
                }
                if (i < n && (s[i] == 'e' || s[i] == 'E')) {
                    ++i;
                    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
                    if (i >= n || !IsDigit(s[i])) return bad("in exponent of numeric literal");
                    digits();
                }
            } else if (c == 't' || c == 'f' || c == 'n') {
                std::string_view lit = c == 't' ? "true" : c == 'f' ? "false" : "null";
                for (std::size_t k = 1; k < lit.size(); ++k) {
                    if (++i >= n || s[i] != lit[k])
                        return bad("in literal " + std::string(lit) + " (expecting '" + lit[k] +
                                   "')");
                }
                ++i;
            } else {
                return bad("looking for beginning of value");
            }
            continue;
        }
        if (stack.empty()) return i >= n ? "" : bad("after top-level value");
        if (i >= n) return eof;
        char c = s[i];
        if (stack.back() == '{') {
            if (c == ',') {
                ++i;
                ws();
                if (i >= n) return eof;
                if (s[i] != '"') return bad("looking for beginning of object key string");
                if (auto e = key(); !e.empty()) return e;
                want_value = true;
            } else if (c == '}') {
                ++i;
                stack.pop_back();
            } else {
                return bad("after object key:value pair");
            }
        } else {
            if (c == ',') {
                ++i;
                want_value = true;
            } else if (c == ']') {
                ++i;
                stack.pop_back();
            } else {
                return bad("after array element");
            }
        }
    }
}

unsigned Hex4(std::string_view s, std::size_t i) {
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        v = v * 16 + static_cast<unsigned>(goquote::HexDigitValue(s[i + k]));
    }
    return v;
}

// Rewrites a well-formed text so that simdjson takes it as Go does: a lone
// surrogate escape becomes \uFFFD; an integer past 64 bits becomes the
// nearest double (still a fault for an integer field); a number past the
// range of double becomes the stand-in 0.5 and `*stand_ins` is set, so that
// float fields read the original literal.
std::string Repair(std::string_view s, bool* stand_ins) {
    std::string out;
    out.reserve(s.size());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        char c = s[i];
        if (c == '"') {
            out += c;
            for (++i; i < n && s[i] != '"'; ) {
                if (s[i] == '\\' && i + 1 < n && s[i + 1] == 'u' && i + 5 < n) {
                    unsigned u = Hex4(s, i + 2);
                    bool pair = u >= 0xD800 && u <= 0xDBFF && i + 11 < n && s[i + 6] == '\\' &&
                                s[i + 7] == 'u' && Hex4(s, i + 8) >= 0xDC00 &&
                                Hex4(s, i + 8) <= 0xDFFF;
                    if (pair) {
                        out.append(s.data() + i, 12);
                        i += 12;
                    } else if (u >= 0xD800 && u <= 0xDFFF) {
                        out += "\\uFFFD";
                        i += 6;
                    } else {
                        out.append(s.data() + i, 6);
                        i += 6;
                    }
                } else if (s[i] == '\\') {
                    out.append(s.data() + i, 2);
                    i += 2;
                } else {
                    out += s[i++];
                }
            }
            if (i < n) out += s[i++];
        } else if (c == '-' || IsDigit(c)) {
            std::size_t j = i, ndig = 0;
            bool plain = true;
            while (j < n && (IsDigit(s[j]) || s[j] == '-' || s[j] == '+' || s[j] == '.' ||
                             s[j] == 'e' || s[j] == 'E')) {
                if (IsDigit(s[j])) ++ndig; else if (s[j] != '-' || j != i) plain = false;
                ++j;
            }
            std::string_view lit = s.substr(i, j - i);
            std::int64_t x;
            std::uint64_t u;
            double d;
            auto end = lit.data() + lit.size();
            if (plain && ndig <= 20 &&
                (std::from_chars(lit.data(), end, x).ec == std::errc() ||
                 std::from_chars(lit.data(), end, u).ec == std::errc())) {
                out += lit;
            } else if (ParseDouble(lit, d)) {
                char buf[32];
                // Scientific form keeps it a double for simdjson, even when 0.
                out.append(buf, std::to_chars(buf, buf + sizeof buf, d,
                                              std::chars_format::scientific).ptr);
            } else {
                out += "0.5";
                *stand_ins = true;
            }
            i = j;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// Skipping over values of a well-formed text, to find a number's literal.
std::size_t SkipSpace(std::string_view s, std::size_t i) {
    while (i < s.size() && IsJSONSpace(s[i])) ++i;
    return i;
}

std::size_t SkipString(std::string_view s, std::size_t i) {  // at '"'
    for (++i; i < s.size() && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
    return i + 1;
}

std::size_t SkipValue(std::string_view s, std::size_t i) {
    if (s[i] == '"') return SkipString(s, i);
    if (s[i] == '{' || s[i] == '[') {
        int depth = 0;
        while (i < s.size()) {
            char c = s[i];
            if (c == '"') { i = SkipString(s, i); continue; }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return i;
    }
    while (i < s.size() && !IsJSONSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
    return i;
}

bool HasPadding(const std::string& s) {
    return s.capacity() - s.size() >= simdjson::SIMDJSON_PADDING;
}

}  // namespace

std::string Parse(std::string_view body, bool padded, simdjson::dom::element& root, Ctx& ctx) {
    simdjson::dom::parser& parser = ThreadParser();
    std::string_view text = body;
    auto res = parser.parse(body.data(), body.size(), !padded);
    if (res.error() != simdjson::SUCCESS) {
        // Go's grammar decides, and its texts name the fault in the input as
        // given. What Go takes and simdjson refuses (invalid UTF-8 inside
        // strings, lone surrogate escapes, numbers past 64 bits or past the
        // range of double) is repaired in a copy, parsed again.
        std::string err = Check(body);
        if (!err.empty()) return err;
        if (!simdjson::validate_utf8(body.data(), body.size())) {
            ctx.buf = SanitiseUTF8(body);
            text = ctx.buf;
        }
        std::string fixed = Repair(text, &ctx.numbers_replaced);
        res = parser.parse(fixed.data(), fixed.size(), !HasPadding(fixed));
        if (res.error() == simdjson::DEPTH_ERROR) {
            // simdjson counts one level more than Go when the innermost
            // level holds a value; Check has already held the input to Go's
            // limit, so a parser one level deeper takes it.
            res = DeepParser().parse(fixed.data(), fixed.size(), !HasPadding(fixed));
        }
        if (res.error() != simdjson::SUCCESS)
            return std::string("json: ") + simdjson::error_message(res.error());
    }
    root = res.value_unsafe();
    ctx.src = text;
    return "";
}

std::string_view NumberLiteral(const Ctx& ctx) {
    std::string_view s = ctx.src;
    std::size_t i = SkipSpace(s, 0);
    for (std::uint32_t k : ctx.path) {
        if (i >= s.size()) return {};
        bool obj = s[i] == '{';
        i = SkipSpace(s, i + 1);
        for (std::uint32_t m = 0;; ++m) {
            if (obj) {
                i = SkipSpace(s, SkipString(s, i));
                i = SkipSpace(s, i + 1);  // past ':'
            }
            if (m == k) break;
            i = SkipSpace(s, SkipValue(s, i));
            i = SkipSpace(s, i + 1);  // past ','
        }
    }
    std::size_t j = i;
    while (j < s.size() && (IsDigit(s[j]) || s[j] == '-' || s[j] == '+' || s[j] == '.' ||
                            s[j] == 'e' || s[j] == 'E'))
        ++j;
    return s.substr(i, j - i);
}

void TypeError(Ctx& ctx, std::string_view what, std::string_view type) {
    std::string e = "json: cannot unmarshal ";
    e += what;
    if (ctx.keys.empty()) {
        e += " into Go value of type ";
    } else {
        e += " into Go struct field ";
        e += ctx.record;
        for (std::string_view k : ctx.keys) {
            e += '.';
            e += k;
        }
        e += " of type ";
    }
    e += type;
    ctx.err = std::move(e);
}

std::string_view KindName(simdjson::dom::element_type t) {
    using simdjson::dom::element_type;
    switch (t) {
        case element_type::ARRAY: return "array";
        case element_type::OBJECT: return "object";
        case element_type::STRING: return "string";
        case element_type::BOOL: return "bool";
        case element_type::NULL_VALUE: return "null";
        default: return "number";
    }
}

// `key` is a field's (ASCII) key, `in` the key as the input gives it. As in
// Go, the Kelvin sign (U+212A) also matches 'k' and the long s (U+017F) 's'.
bool EqualFold(std::string_view key, std::string_view in) {
    std::size_t i = 0, j = 0;
    while (i < key.size() && j < in.size()) {
        char x = key[i], y = in[j];
        char l = char(x | 0x20);
        bool letter = l >= 'a' && l <= 'z';
        if (x == y || (letter && l == char(y | 0x20))) {
            ++i, ++j;
        } else if (l == 'k' && in.substr(j, 3) == "\xE2\x84\xAA") {
            ++i, j += 3;
        } else if (l == 's' && in.substr(j, 2) == "\xC5\xBF") {
            ++i, j += 2;
        } else {
            return false;
        }
    }
    return i == key.size() && j == in.size();
}

bool ParseDouble(std::string_view lit, double& v) {
    std::string z(lit);
    errno = 0;
    char* end = nullptr;
    double x = std::strtod(z.c_str(), &end);
    if (end != z.c_str() + z.size()) return false;
    if (errno == ERANGE && std::isinf(x)) return false;
    v = x;
    return true;
}

}  // namespace qjson::detail
