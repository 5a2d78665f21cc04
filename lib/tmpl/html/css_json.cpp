// tmpl/html/css_json.cpp: the escapers whose work is more than a byte scan:
// a value encoded as a JS expression (its JSON, padded with spaces), and the
// CSS ones (text inside a CSS string or url(), and the check of a whole CSS
// value once its escapes are decoded). escapers.cpp runs them in chains.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "goquote/quote.hpp"
#include "tmpl/html/byte_scan.hpp"
#include "tmpl/format.hpp"
#include "tmpl/html/escaper_parts.hpp"
#include "tmpl/utf8.hpp"
#include "unicase/case.hpp"

namespace tmpl::html {
namespace {

constexpr std::string_view kUnsafe = "ZgotmplZ";


// ---- JSON of values ------------------------------------------------------

void json_number(double d, std::string& out) {
    char buf[kJsonNumberRoom];
    out.append(buf, write_json_number(d, buf));
}

// Appends the JSON of v; false (and a message) for what JSON cannot hold.
bool json_value(const Value& v, std::string& out, std::string& error, int depth) {
    if (depth > 1000) {
        error = "json: unsupported value: encountered a cycle";
        return false;
    }
    switch (v.type_kind()) {
        case Kind::Nil: out += "null"; return true;
        case Kind::Bool: out += v.b ? "true" : "false"; return true;
        case Kind::Int: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.i);
            out.append(buf, r.ptr);
            return true;
        }
        case Kind::Float:
            if (std::isnan(v.d) || std::isinf(v.d)) {
                std::string t;
                format_value(t, v);
                error = "json: unsupported value: " + t;
                return false;
            }
            json_number(v.d, out);
            return true;
        case Kind::String: json_string(v.str(), out); return true;
        case Kind::Slice: {
            if (v.p == nullptr) {  // a nil slice
                out += "null";
                return true;
            }
            out.push_back('[');
            std::size_t n = tmpl::slice_len(v);
            for (std::size_t k = 0; k < n; ++k) {
                if (k) out.push_back(',');
                if (!json_value(tmpl::slice_at(v, k), out, error, depth + 1)) return false;
            }
            out.push_back(']');
            return true;
        }
        case Kind::Map: {
            if (v.p == nullptr) {  // a nil map
                out += "null";
                return true;
            }
            out.push_back('{');
            struct Ctx { std::string* out; std::string* error; int depth; bool first, ok; } c{&out, &error, depth, true, true};
            tmpl::map_each(v, &c, [](void* x, std::string_view k, const Value& e) {
                auto& c = *static_cast<Ctx*>(x);
                if (!c.first) c.out->push_back(',');
                c.first = false;
                json_string(k, *c.out);
                c.out->push_back(':');
                c.ok = json_value(e, *c.out, *c.error, c.depth + 1);
                return c.ok;
            });
            if (!c.ok) return false;
            out.push_back('}');
            return true;
        }
        case Kind::Struct: {
            out.push_back('{');
            std::size_t n = tmpl::struct_field_count(v);
            for (std::size_t k = 0; k < n; ++k) {
                if (k) out.push_back(',');
                json_string(tmpl::struct_field_name(v, k), out);
                out.push_back(':');
                if (!json_value(tmpl::struct_field(v, k), out, error, depth + 1)) return false;
            }
            out.push_back('}');
            return true;
        }
        case Kind::Pointer:
            if (v.p == nullptr) {
                out += "null";
                return true;
            }
            return json_value(tmpl::deref(v), out, error, depth + 1);
        case Kind::Complex:
        case Kind::Func:
            error = "json: unsupported type: " + std::string(v.type->name);
            return false;
    }
    return true;
}

}  // namespace

char* write_json_number(double d, char* out) {
    char* const end = out + kJsonNumberRoom;
    const double a = std::fabs(d);
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        char* stop = std::to_chars(out, end, d, std::chars_format::scientific).ptr;
        // The exponent's sign stays; its leading zeros go.
        char* e = std::find(out, stop, 'e') + 2;
        char* digits = e;
        while (stop - digits > 1 && *digits == '0') ++digits;
        const auto n = static_cast<std::size_t>(stop - digits);
        std::memmove(e, digits, n);  // overlapping: the digits move left
        return e + n;
    }
    return std::to_chars(out, end, d, std::chars_format::fixed).ptr;
}

// A JS expression: the JSON of v written straight into out; scalars are
// padded with spaces so they cannot run into the text around them.
void js_value(const Value& v, std::string& out) {
    const std::size_t start = out.size();
    std::string error;
    if (!json_value(v, out, error, 0)) {
        out.resize(start);
        out += " /* ";
        // The message goes into a JS comment: keep it from closing it.
        for (std::size_t k = 0; k < error.size(); ++k) {
            if (error.compare(k, 2, "*/") == 0) {
                out += "* /";
                ++k;
            } else {
                out.push_back(error[k]);
            }
        }
        out += " */null ";
        return;
    }
    const char first = out.size() > start ? out[start] : ' ';
    if (first == '"' || first == '[' || first == '{') return;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(start), ' ');
    out.push_back(' ');
}

// ---- CSS -----------------------------------------------------------------

namespace {
bool css_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
}  // namespace

namespace {
// The bytes css_string_text rewrites (a NUL among them).
constexpr char kCssStringBytes[] = "\0\t\n\f\r\"&'()+/:;<>{}\\";
constexpr ByteFlags kCssStringFlags = flags_for(std::string_view(kCssStringBytes, sizeof kCssStringBytes - 1));
}  // namespace

// Inside a CSS string or url(): the bytes that could end or change it as
// hex escapes, followed by a space when the next byte could extend the
// escape (a hex digit or a space) or at the end; the text between them as
// it is.
void css_string_text(std::string_view s, std::string& out) {
    std::size_t i = 0;
    for (;;) {
        const std::size_t at = first_flagged<kCssStringFlags>(s, i);
        out.append(s.data() + i, at - i);
        if (at == s.size()) return;
        i = at + 1;
        const char* rep = nullptr;
        switch (s[at]) {
            case '\0': rep = "\\0"; break;
            case '\t': rep = "\\9"; break;
            case '\n': rep = "\\a"; break;
            case '\f': rep = "\\c"; break;
            case '\r': rep = "\\d"; break;
            case '"': rep = "\\22"; break;
            case '&': rep = "\\26"; break;
            case '\'': rep = "\\27"; break;
            case '(': rep = "\\28"; break;
            case ')': rep = "\\29"; break;
            case '+': rep = "\\2b"; break;
            case '/': rep = "\\2f"; break;
            case ':': rep = "\\3a"; break;
            case ';': rep = "\\3b"; break;
            case '<': rep = "\\3c"; break;
            case '>': rep = "\\3e"; break;
            case '{': rep = "\\7b"; break;
            case '}': rep = "\\7d"; break;
            default: out += "\\\\"; continue;  // the backslash
        }
        out += rep;
        if (i == s.size() || goquote::HexDigitValue(s[i]) >= 0 || css_blank(static_cast<unsigned char>(s[i])))
            out.push_back(' ');
    }
}

namespace {
// The text a CSS value means once its escapes are decoded ("\61" is "a").
std::string unescape_css(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] != '\\') {
            out.push_back(s[i++]);
            continue;
        }
        if (i + 1 >= s.size()) break;  // a lone backslash at the end means nothing
        ++i;
        std::size_t j = i;
        char32_t r = 0;
        // Up to six digits, while they stay a rune (at most U+10FFFF).
        while (j < s.size() && j - i < 6 && goquote::HexDigitValue(s[j]) >= 0) {
            const char32_t next = r * 16 + static_cast<char32_t>(goquote::HexDigitValue(s[j]));
            if (next > 0x10FFFF) break;
            r = next;
            ++j;
        }
        if (j == i) {  // not a hex escape: the character itself
            out.push_back(s[i++]);
            continue;
        }
        append_rune(out, r);
        i = j;
        if (i < s.size() && css_blank(static_cast<unsigned char>(s[i]))) {
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
            ++i;
        }
    }
    return out;
}

// Whether the ASCII letters and digits of d, lower-cased and with all other
// bytes left out, hold the lower-case word w.
bool holds_alnum_word(std::string_view d, std::string_view w) {
    for (std::size_t start = 0; start < d.size(); ++start) {
        if (!ascii_letter_or_digit(static_cast<unsigned char>(d[start]))) continue;
        std::size_t k = 0;
        for (std::size_t i = start; i < d.size() && k < w.size(); ++i) {
            const auto c = static_cast<unsigned char>(d[i]);
            if (!ascii_letter_or_digit(c)) continue;
            if (unicase::ToLowerASCII(static_cast<char>(c)) != w[k]) break;
            ++k;
        }
        if (k == w.size()) return true;
    }
    return false;
}

}  // namespace

// A CSS value (a property's value outside strings): decoded, it may hold
// no byte that ends or changes the value, no comment or markup, and none of
// the words that make CSS run code. Only a value with escapes is copied.
void checked_css_value(std::string_view s, std::string& out) {
    std::string decoded;
    std::string_view d = s;
    if (s.find('\\') != std::string_view::npos) {
        decoded = unescape_css(s);
        d = decoded;
    }
    bool safe = d.find("--") == std::string_view::npos && !holds_alnum_word(d, "expression") &&
                !holds_alnum_word(d, "mozbinding");
    for (char ch : d) {
        switch (ch) {
            case '\0': case '"': case '\'': case '(': case ')': case '/': case ';':
            case '@': case '[': case '\\': case ']': case '`': case '{': case '}':
                safe = false;
                break;
            default: break;
        }
    }
    out += safe ? d : kUnsafe;
}

}  // namespace tmpl::html
