// tmpl/html/escapers.cpp: the escaper functions of the HTML layer. Each kind
// is a plain function over text (a value is printed first, JsValue encodes
// the value itself); byte tables say which bytes a kind rewrites and how.
#include "tmpl/html/escapers.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "tmpl/builtins.hpp"
#include "tmpl/format.hpp"
#include "tmpl/utf8.hpp"

namespace tmpl::html {
namespace {


constexpr char kLowerHex[] = "0123456789abcdef";
constexpr std::string_view kUnsafe = "ZgotmplZ";
constexpr std::string_view kUnsafeUrl = "#ZgotmplZ";

bool ascii_letter_or_digit(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_hex_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool html_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// ---- HTML ----------------------------------------------------------------

// Replacement of one byte, or nullptr to keep it. A table per flavour: text
// and quoted values; unquoted values (also spaces, '=' and '`').
using ByteTable = std::array<std::string_view, 256>;  // empty: kept

constexpr ByteTable make_html_table(bool unquoted) {
    ByteTable t{};
    t['\0'] = unquoted ? "&#xfffd;" : "\xEF\xBF\xBD";
    t['"'] = "&#34;";
    t['&'] = "&amp;";
    t['\''] = "&#39;";
    t['+'] = "&#43;";
    t['<'] = "&lt;";
    t['>'] = "&gt;";
    if (unquoted) {
        t['\t'] = "&#9;";
        t['\n'] = "&#10;";
        t['\v'] = "&#11;";
        t['\f'] = "&#12;";
        t['\r'] = "&#13;";
        t[' '] = "&#32;";
        t['='] = "&#61;";
        t['`'] = "&#96;";
    }
    return t;
}
constexpr ByteTable kHtmlTable = make_html_table(false);
constexpr ByteTable kUnquotedTable = make_html_table(true);

// Which bytes a table rewrites, one flag byte each (a compact table keeps
// the scan over clean text tight).
using ByteFlags = std::array<std::uint8_t, 256>;
constexpr ByteFlags flags_of(const ByteTable& t) {
    ByteFlags f{};
    for (std::size_t c = 0; c < 256; ++c) f[c] = t[c].empty() ? 0 : 1;
    return f;
}

constexpr ByteFlags kHtmlFlags = flags_of(kHtmlTable);
constexpr ByteFlags kUnquotedFlags = flags_of(kUnquotedTable);

// The position of the first byte whose flag is set, or s.size(); eight
// bytes a round while none is. (Most texts are short: a table beats
// vector compares here.)
std::size_t first_flagged(const ByteFlags& f, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        if (f[p[i]] | f[p[i + 1]] | f[p[i + 2]] | f[p[i + 3]] | f[p[i + 4]] | f[p[i + 5]] |
            f[p[i + 6]] | f[p[i + 7]])
            break;
    }
    while (i < n && !f[p[i]]) ++i;
    return i;
}

// Appends s with t's replacements; false (nothing appended) when t rewrites
// no byte of s.
bool replace_bytes(const ByteTable& t, const ByteFlags& f, std::string_view s, std::string& out) {
    std::size_t i = first_flagged(f, s);
    if (i == s.size()) return false;
    std::size_t run = 0;
    while (i < s.size()) {
        out.append(s.data() + run, i - run);
        out += t[static_cast<unsigned char>(s[i])];
        run = ++i;
        i += first_flagged(f, s.substr(i));
    }
    out.append(s.data() + run, s.size() - run);
    return true;
}

// Attribute names whose values are not plain text (URLs, scripts, styles
// and the like): a printed name may not pick one of these.
constexpr std::string_view kNonPlainAttributes[] = {
    "accept-charset", "action", "archive", "async", "background", "challenge", "charset", "cite",
    "classid", "codebase", "content", "crossorigin", "data", "defer", "enctype", "form",
    "formaction", "formenctype", "formmethod", "formnovalidate", "href", "icon", "keytype",
    "language", "longdesc", "manifest", "method", "novalidate", "pattern", "poster", "profile",
    "rel", "sandbox", "src", "srcdoc", "srcset", "style", "type", "usemap", "value", "xmlns",
};

void attribute_name(std::string_view s, std::string& out) {
    if (s.empty()) {
        out += kUnsafe;
        return;
    }
    std::string lower;
    lower.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (!ascii_letter_or_digit(c)) {
            out += kUnsafe;
            return;
        }
        lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : ch);
    }
    bool plain = lower.rfind("on", 0) != 0 && lower.find("src") == std::string::npos &&
                 lower.find("uri") == std::string::npos && lower.find("url") == std::string::npos;
    for (std::string_view a : kNonPlainAttributes)
        if (a == lower) plain = false;
    if (!plain) {
        out += kUnsafe;
        return;
    }
    out += s;
}

// ---- URLs ----------------------------------------------------------------

// Whether a URL starts with a scheme other than http, https and mailto
// (a colon before any slash).
bool unsafe_scheme(std::string_view s) {
    std::size_t colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view scheme = s.substr(0, colon);
    if (scheme.find('/') != std::string_view::npos) return false;
    auto same = [&](std::string_view want) {
        if (scheme.size() != want.size()) return false;
        for (std::size_t k = 0; k < want.size(); ++k) {
            char c = scheme[k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            if (c != want[k]) return false;
        }
        return true;
    };
    return !(same("http") || same("https") || same("mailto"));
}

// Byte classes of percent-encoding: kept as is, encoded, or (when
// normalizing) a '%' kept only before two hex digits.
enum : std::uint8_t { kKeep, kEncode, kPercent };
using UrlClasses = std::array<std::uint8_t, 256>;

constexpr UrlClasses make_url_classes(bool normalize) {
    UrlClasses t{};
    for (int c = 0; c < 256; ++c) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~';
        if (normalize) {
            for (char r : std::string_view("!#$&*+,/:;=?@[]"))
                if (c == r) keep = true;
        }
        t[static_cast<std::size_t>(c)] = keep ? kKeep : (normalize && c == '%') ? kPercent : kEncode;
    }
    return t;
}
constexpr UrlClasses kNormalizeClasses = make_url_classes(true);
constexpr UrlClasses kQueryPartClasses = make_url_classes(false);

constexpr ByteFlags flags_of(const UrlClasses& t) {
    ByteFlags f{};
    for (std::size_t c = 0; c < 256; ++c) f[c] = t[c] != kKeep;
    return f;
}
constexpr ByteFlags kNormalizeFlags = flags_of(kNormalizeClasses);
constexpr ByteFlags kQueryPartFlags = flags_of(kQueryPartClasses);

// Whether the flagged byte at s[i] must be written as %XX (a '%' that
// starts a valid escape stays when normalizing).
bool encoded_at(const UrlClasses& t, std::string_view s, std::size_t i) {
    if (t[static_cast<unsigned char>(s[i])] != kPercent) return true;
    return !(i + 2 < s.size() && is_hex_char(static_cast<unsigned char>(s[i + 1])) &&
             is_hex_char(static_cast<unsigned char>(s[i + 2])));
}

// The position of the first byte to encode at or after `from`, or s.size().
std::size_t next_encoded(const UrlClasses& t, const ByteFlags& f, std::string_view s, std::size_t from) {
    for (std::size_t i = from; i < s.size(); ++i) {
        i += first_flagged(f, s.substr(i));
        if (i >= s.size()) break;
        if (encoded_at(t, s, i)) return i;
    }
    return s.size();
}

// Percent-encodes s. normalize: keeps the reserved characters and valid
// %XX escapes (a URL made whole); otherwise encodes all but the unreserved
// (one part of a query). False (nothing appended) when s needs no change.
bool percent_encode(std::string_view s, std::string& out, bool normalize) {
    const UrlClasses& t = normalize ? kNormalizeClasses : kQueryPartClasses;
    const ByteFlags& f = normalize ? kNormalizeFlags : kQueryPartFlags;
    std::size_t i = next_encoded(t, f, s, 0);
    if (i == s.size()) return false;
    std::size_t run = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        out.append(s.data() + run, i - run);
        const char esc[3] = {'%', kLowerHex[c >> 4], kLowerHex[c & 15]};
        out.append(esc, 3);
        run = i + 1;
        i = next_encoded(t, f, s, run);
    }
    out.append(s.data() + run, s.size() - run);
    return true;
}

// A URL normalized and then escaped for an attribute value, in one pass:
// normalizing leaves only its kept bytes to rewrite for the attribute
// ("&", "+", and "=" unquoted), as the %XX it writes holds none.
constexpr ByteFlags normalize_attribute_flags(const ByteTable& attr) {
    ByteFlags f{};
    for (std::size_t c = 0; c < 256; ++c)
        f[c] = kNormalizeFlags[c] || (kNormalizeClasses[c] == kKeep && !attr[c].empty());
    return f;
}
constexpr ByteFlags kNormalizeQuotedFlags = normalize_attribute_flags(kHtmlTable);
constexpr ByteFlags kNormalizeUnquotedFlags = normalize_attribute_flags(kUnquotedTable);

bool normalize_for_attribute(std::string_view s, std::string& out, bool unquoted) {
    const ByteTable& attr = unquoted ? kUnquotedTable : kHtmlTable;
    const ByteFlags& f = unquoted ? kNormalizeUnquotedFlags : kNormalizeQuotedFlags;
    std::size_t i = first_flagged(f, s);
    if (i == s.size()) return false;
    std::size_t run = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (kNormalizeClasses[c] == kKeep) {
            out.append(s.data() + run, i - run);
            out += attr[c];
            run = i + 1;
        } else if (encoded_at(kNormalizeClasses, s, i)) {
            out.append(s.data() + run, i - run);
            const char esc[3] = {'%', kLowerHex[c >> 4], kLowerHex[c & 15]};
            out.append(esc, 3);
            run = i + 1;
        }
        ++i;
        i += first_flagged(f, s.substr(i));
    }
    out.append(s.data() + run, s.size() - run);
    return true;
}

// A srcset descriptor may hold only ASCII letters, digits and spaces.
bool plain_descriptor(std::string_view d) {
    for (char ch : d) {
        auto c = static_cast<unsigned char>(ch);
        if (!ascii_letter_or_digit(c) && !html_blank(c)) return false;
    }
    return true;
}

// One candidate of a srcset list: spaces, URL, descriptors, spaces.
void srcset_candidate(std::string_view s, std::string& out) {
    std::size_t i = 0;
    while (i < s.size() && html_blank(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t url_end = i;
    while (url_end < s.size() && !html_blank(static_cast<unsigned char>(s[url_end]))) ++url_end;
    std::string_view url = s.substr(i, url_end - i);
    if (unsafe_scheme(url) || !plain_descriptor(s.substr(url_end))) {
        out += kUnsafeUrl;
        return;
    }
    out.append(s, 0, i);
    if (!percent_encode(url, out, true)) out += url;
    out.append(s, url_end, s.size() - url_end);
}

void srcset(std::string_view s, std::string& out) {
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = s.find(',', start);
        srcset_candidate(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start), out);
        if (comma == std::string_view::npos) break;
        out.push_back(',');
        start = comma + 1;
    }
}

// ---- JavaScript ----------------------------------------------------------

void unicode_escape(std::string& out, char32_t r) {
    out += "\\u";
    for (int k = 3; k >= 0; --k) out.push_back(kLowerHex[(r >> (4 * k)) & 15]);
}

// Inside a JS string (regexp: also the regular expression's own specials).
void js_string(std::string_view s, std::string& out, bool regexp) {
    if (regexp && s.empty()) {
        out += "(?:)";
        return;
    }
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t w = 0;
            char32_t r = decode_rune(s, i, w);
            if (r == 0x2028 || r == 0x2029) unicode_escape(out, r);
            else out.append(s, i, w);
            i += w;
            continue;
        }
        ++i;
        switch (c) {
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\f': out += "\\f"; continue;
            case '\r': out += "\\r"; continue;
            case '\\': out += "\\\\"; continue;
            case '/': out += "\\/"; continue;
            case '"': case '&': case '\'': case '+': case '<': case '>':
                unicode_escape(out, c);
                continue;
            case '`':
                if (regexp) out.push_back('`');
                else unicode_escape(out, c);
                continue;
            case '$': case '(': case ')': case '*': case '-': case '.': case '?':
            case '[': case ']': case '^': case '{': case '|': case '}':
                if (regexp) out.push_back('\\');
                out.push_back(static_cast<char>(c));
                continue;
            default:
                if (c < 0x20) unicode_escape(out, c);
                else out.push_back(static_cast<char>(c));
        }
    }
}

// JSON text of a string, with <, > and & escaped for HTML and U+2028/9
// escaped for JS; invalid UTF-8 becomes U+FFFD.
// Bytes JSON text writes as they are (ASCII but quotes, backslash,
// controls and the HTML specials).
constexpr ByteFlags make_json_flags() {
    ByteFlags f{};
    for (std::size_t c = 0; c < 256; ++c)
        f[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
    return f;
}
constexpr ByteFlags kJsonFlags = make_json_flags();

void json_string(std::string_view s, std::string& out) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t run = first_flagged(kJsonFlags, s.substr(i));
        out.append(s.data() + i, run);
        i += run;
        if (i >= s.size()) break;
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t w = 0;
            char32_t r = decode_rune(s, i, w);
            if (r == kReplacement && !valid_rune_at(s, i)) unicode_escape(out, 0xFFFD);
            else if (r == 0x2028 || r == 0x2029) unicode_escape(out, r);
            else out.append(s, i, w);
            i += w;
            continue;
        }
        ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: unicode_escape(out, c);  // controls, < > &
        }
    }
    out.push_back('"');
}

// JSON's number form: shortest digits, plain decimals between 1e-6 and
// 1e21, else an exponent without leading zeros ("1e-7", "1e+21").
void json_number(double d, std::string& out) {
    char buf[64];
    double a = std::fabs(d);
    std::to_chars_result r;
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
        std::size_t e = s.find('e');
        out.append(s.substr(0, e + 2));
        std::string_view digits = s.substr(e + 2);
        while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
        out += digits;
        return;
    }
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
}

// Appends the JSON of v; false (and a message) for what JSON cannot hold.
bool json_value(const Value& v, std::string& out, std::string& error, int depth) {
    if (depth > 1000) {
        error = "json: unsupported value: encountered a cycle";
        return false;
    }
    switch (v.kind()) {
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

bool css_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Inside a CSS string or url(): the bytes that could end or change it as
// hex escapes, followed by a space when the next byte could extend the
// escape (a hex digit or a space) or at the end.
void css_string_text(std::string_view s, std::string& out) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        const char* rep = nullptr;
        switch (c) {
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
            case '\\': out += "\\\\"; continue;
            default: out.push_back(static_cast<char>(c)); continue;
        }
        out += rep;
        if (i + 1 == s.size() || is_hex_char(static_cast<unsigned char>(s[i + 1])) ||
            css_blank(static_cast<unsigned char>(s[i + 1])))
            out.push_back(' ');
    }
}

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
        while (j < s.size() && j - i < 5 && is_hex_char(static_cast<unsigned char>(s[j]))) {
            char c = s[j];
            r = r * 16 + static_cast<char32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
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

// A CSS value (a property's value outside strings): decoded, it may hold
// no byte that ends or changes the value, no comment or markup, and none of
// the words that make CSS run code.
void checked_css_value(std::string_view s, std::string& out) {
    std::string d = unescape_css(s);
    for (char ch : d) {
        switch (ch) {
            case '\0': case '"': case '\'': case '(': case ')': case '/': case ';':
            case '@': case '[': case '\\': case ']': case '`': case '{': case '}':
                out += kUnsafe;
                return;
            default: break;
        }
    }
    if (d.find("--") != std::string::npos) {
        out += kUnsafe;
        return;
    }
    std::string lower;
    for (char ch : d) {
        if (ascii_letter_or_digit(static_cast<unsigned char>(ch)))
            lower.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
    }
    if (lower.find("expression") != std::string::npos || lower.find("mozbinding") != std::string::npos) {
        out += kUnsafe;
        return;
    }
    out += d;
}

// ---- shared --------------------------------------------------------------

// The text an escaper sees of its arguments.
std::string_view argument_text(std::span<const Value> args, std::string& buf) {
    if (args.size() == 1) {
        const Value& v = args[0];
        if (v.kind() == Kind::String) return v.str();
        if (v.type == nullptr && !v.nil_iface) return {};
    }
    std::vector<Value> shown;
    shown.reserve(args.size());
    for (Value v : args) {
        if (v.type == nullptr && !v.nil_iface) continue;  // a piped nothing
        while (v.kind() == Kind::Pointer && v.p != nullptr) v = tmpl::deref(v);  // the record itself
        shown.push_back(v);
    }
    format_print(buf, shown);
    return buf;
}

// Appends kind's escaping of s to out and returns true; or returns false,
// appending nothing, when the escaping leaves s as it is (checked where a
// scan is cheaper than a copy).
bool transform(Escaper kind, std::string_view s, std::string& out) {
    switch (kind) {
        case Escaper::Text:
        case Escaper::Rcdata:
        case Escaper::AttrValue: return replace_bytes(kHtmlTable, kHtmlFlags, s, out);
        case Escaper::AttrUnquoted: return replace_bytes(kUnquotedTable, kUnquotedFlags, s, out);
        case Escaper::UrlFilter:
            if (!unsafe_scheme(s)) return false;
            out += kUnsafeUrl;
            return true;
        case Escaper::UrlNormalize: return percent_encode(s, out, true);
        case Escaper::UrlEscape: return percent_encode(s, out, false);
        case Escaper::AttrName: attribute_name(s, out); return true;
        case Escaper::Comment: return true;
        case Escaper::Srcset: srcset(s, out); return true;
        case Escaper::JsValue: js_value(tmpl::make_string(s), out); return true;
        case Escaper::JsString: js_string(s, out, false); return true;
        case Escaper::JsRegexp: js_string(s, out, true); return true;
        case Escaper::CssValue: checked_css_value(s, out); return true;
        case Escaper::CssEscape: css_string_text(s, out); return true;
        case Escaper::FnHtml: tmpl::html_escape_text(out, s); return true;
        case Escaper::FnJs: tmpl::js_escape_text(out, s); return true;
        case Escaper::FnUrlquery: tmpl::query_escape_text(out, s); return true;
    }
    return true;
}

// Whether kind's first step must see the values themselves rather than
// their printed text.
bool takes_values(Escaper kind) {
    switch (kind) {
        case Escaper::JsValue:
        case Escaper::FnHtml:
        case Escaper::FnJs:
        case Escaper::FnUrlquery:
        case Escaper::Comment: return true;
        default: return false;
    }
}

}  // namespace

void apply_to_text(Escaper kind, std::string_view s, std::string& out) {
    if (!transform(kind, s, out)) out += s;
}

void apply_chain(std::span<const Escaper> chain, std::span<const Value> args, std::string& out,
                 std::string& buf_a, std::string& buf_b) {
    if (chain.empty()) return;
    if (chain.size() == 1) {
        apply(chain[0], args, out);
        return;
    }
    // cur: the text so far, in the caller's value, or in one of the two
    // buffers (then `spare` is the other one).
    std::string* spare = &buf_b;
    std::string* other = &buf_a;
    std::size_t k = 0;
    std::string_view cur;
    buf_a.clear();
    if (takes_values(chain[0])) {
        apply(chain[0], args, buf_a);
        cur = buf_a;
        k = 1;
    } else if (args.size() == 1 && args[0].kind() == Kind::Int) {
        char digits[24];
        auto r = std::to_chars(digits, digits + sizeof digits, args[0].i);
        buf_a.assign(digits, r.ptr);
        cur = buf_a;
    } else {
        cur = argument_text(args, buf_a);
    }
    while (k < chain.size()) {
        // Two steps in one where the first leaves the second little or
        // nothing to do.
        const Escaper step = chain[k];
        const Escaper next = k + 1 < chain.size() ? chain[k + 1] : step;
        std::size_t used = 1;
        bool fused = false;
        if (k + 1 < chain.size()) {
            if (step == Escaper::UrlEscape &&
                (next == Escaper::AttrValue || next == Escaper::AttrUnquoted || next == Escaper::Text ||
                 next == Escaper::Rcdata)) {
                used = 2;  // %XX and unreserved bytes: nothing there for HTML
            } else if (step == Escaper::UrlNormalize &&
                       (next == Escaper::AttrValue || next == Escaper::AttrUnquoted)) {
                used = 2;
                fused = true;
            }
        }
        const bool last = k + used == chain.size();
        std::string& target = last ? out : *spare;
        if (!last) spare->clear();
        const bool changed = fused ? normalize_for_attribute(cur, target, next == Escaper::AttrUnquoted)
                                   : transform(step, cur, target);
        if (last) {
            if (!changed) out += cur;
            return;
        }
        if (changed) {
            cur = *spare;
            std::swap(spare, other);
        }
        k += used;
    }
    out += cur;  // the first step was the whole chain
}

void apply(Escaper kind, std::span<const Value> args, std::string& out) {
    // The most common call: one string into element text or a quoted value.
    if (args.size() == 1 && args[0].kind() == Kind::String &&
        (kind == Escaper::Text || kind == Escaper::AttrValue || kind == Escaper::Rcdata)) {
        if (!replace_bytes(kHtmlTable, kHtmlFlags, args[0].str(), out)) out += args[0].str();
        return;
    }
    switch (kind) {
        case Escaper::JsValue:
            if (args.size() == 1) {
                js_value(args[0], out);
                return;
            }
            if (args.empty()) {
                js_value(Value{}, out);
                return;
            }
            break;
        case Escaper::FnHtml:
        case Escaper::FnJs:
        case Escaper::FnUrlquery: {
            std::string text;
            builtin_argument_text(text, args, kind == Escaper::FnJs);  // html, urlquery: see escapers.hpp
            apply_to_text(kind, text, out);
            return;
        }
        case Escaper::Comment: return;
        default: break;
    }
    if (args.size() == 1 && args[0].kind() == Kind::Int) {  // common, and needs no printer
        char digits[24];
        auto r = std::to_chars(digits, digits + sizeof digits, args[0].i);
        apply_to_text(kind, std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)), out);
        return;
    }
    std::string buf;
    apply_to_text(kind, argument_text(args, buf), out);
}

std::string_view escaper_name(Escaper kind) {
    static constexpr std::string_view names[] = {
        "Text", "Rcdata", "AttrValue", "AttrUnquoted", "AttrName", "Comment", "UrlFilter",
        "UrlNormalize", "UrlEscape", "Srcset", "JsValue", "JsString", "JsRegexp", "CssValue",
        "CssEscape", "FnHtml", "FnJs", "FnUrlquery"};
    return names[static_cast<std::size_t>(kind)];
}

}  // namespace tmpl::html
