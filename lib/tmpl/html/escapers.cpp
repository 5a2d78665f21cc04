// tmpl/html/escapers.cpp: the escaper functions of the HTML layer and the
// chains that run them. Each kind is a plain function over text (a value is
// printed first, JsValue encodes the value itself); byte tables say which
// bytes a kind rewrites and how, and the clean text between those bytes is
// found by byte_scan.hpp and appended in one piece. resolve_chain gives the
// common chains a function of their own that does all steps in one pass
// over the value; any other chain runs step by step.
#include <atomic>
#include "tmpl/html/escapers.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "goquote/quote.hpp"
#include "tmpl/builtins.hpp"
#include "tmpl/format.hpp"
#include "tmpl/html/byte_scan.hpp"
#include "tmpl/html/escaper_parts.hpp"
#include "tmpl/html/escape_writes.hpp"
#include "tmpl/utf8.hpp"
#include "unicase/case.hpp"

namespace tmpl::html {
namespace {

constexpr std::string_view kUnsafe = "ZgotmplZ";
constexpr std::string_view kUnsafeUrl = "#ZgotmplZ";

using namespace writes;

// Attribute names whose values are not plain text (URLs, scripts, styles
// and the like): a printed name may not pick one of these.
constexpr std::string_view kNonPlainAttributes[] = {
    "accept-charset", "action", "archive", "async", "background", "challenge", "charset", "cite",
    "classid", "codebase", "content", "crossorigin", "data", "defer", "enctype", "form",
    "formaction", "formenctype", "formmethod", "formnovalidate", "href", "icon", "keytype",
    "language", "longdesc", "manifest", "method", "novalidate", "pattern", "poster", "profile",
    "rel", "sandbox", "src", "srcdoc", "srcset", "style", "type", "usemap", "value", "xmlns",
};

// Whether s holds the lower-case word w, letter case aside.
bool holds_folded(std::string_view s, std::string_view w) {
    for (std::size_t k = 0; k + w.size() <= s.size(); ++k)
        if (unicase::EqualFoldASCII(s.substr(k, w.size()), w)) return true;
    return false;
}

// A printed attribute name: in lower case, as HTML reads names, when it is
// plain (ASCII letters and digits naming no attribute of another kind).
void attribute_name(std::string_view s, std::string& out) {
    bool plain = !s.empty();
    for (char ch : s)
        if (!ascii_letter_or_digit(static_cast<unsigned char>(ch))) plain = false;
    if (plain) {
        plain = !unicase::EqualFoldASCII(s.substr(0, 2), "on") && !holds_folded(s, "src") && !holds_folded(s, "uri") &&
                !holds_folded(s, "url");
        for (std::string_view a : kNonPlainAttributes)
            if (unicase::EqualFoldASCII(s, a)) plain = false;
    }
    if (!plain) {
        out += kUnsafe;
        return;
    }
    for (char c : s) out.push_back(unicase::ToLowerASCII(c));
}

// ---- URLs ----------------------------------------------------------------

// Whether w is http, https or mailto, letter case aside. The case is
// folded as Unicode folds it, which for these words adds one spelling:
// U+017F (long s, "\xC5\xBF") folds to s, so "httpſ" is https.
inline bool safe_scheme(std::string_view w) {
    // b | 0x20 equals a lower-case ASCII letter only for that letter and
    // its upper case.
    auto is = [&](std::size_t k, char lower) { return (static_cast<unsigned char>(w[k]) | 0x20) == lower; };
    if (w.size() >= 4 && is(0, 'h') && is(1, 't') && is(2, 't') && is(3, 'p'))
        return w.size() == 4 || (w.size() == 5 && is(4, 's')) || (w.size() == 6 && w.substr(4) == "\xC5\xBF");
    return w.size() == 6 && is(0, 'm') && is(1, 'a') && is(2, 'i') && is(3, 'l') && is(4, 't') && is(5, 'o');
}

// Whether a URL starts with a scheme other than http, https and mailto
// (a colon before any slash).
constexpr ByteFlags kSchemeEnd = flags_for(":/");
inline bool unsafe_scheme(std::string_view s) {
    if constexpr (std::endian::native == std::endian::little) {
        // Most URLs of a page start "https://" or "http://", in any case:
        // told from their first eight bytes as one word (b | 0x20 is the
        // lower-case letter only for that letter's two cases).
        constexpr auto word = [](const char (&w)[9]) {
            std::uint64_t v = 0;
            for (int k = 7; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(w[k]);
            return v;
        };
        if (s.size() >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data(), 8);
            if ((w | 0x0000002020202020) == word("https://")) return false;
            if (((w | 0x20202020) & 0x00FFFFFFFFFFFFFF) == word("http://\0")) return false;
        }
    }
    const std::size_t end = first_flagged<kSchemeEnd>(s);
    return end != s.size() && s[end] == ':' && !safe_scheme(s.substr(0, end));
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
    return !(i + 2 < s.size() && goquote::HexDigitValue(s[i + 1]) >= 0 && goquote::HexDigitValue(s[i + 2]) >= 0);
}

// A URL normalized and then escaped for an attribute value is done in one
// pass: normalizing leaves only its kept bytes to rewrite for the attribute
// ("&", "+", and "=" unquoted), as the %XX it writes holds none.
constexpr ByteFlags normalize_attribute_flags(const ByteTable& attr) {
    ByteFlags f{};
    for (std::size_t c = 0; c < 256; ++c)
        f[c] = kNormalizeFlags[c] || (kNormalizeClasses[c] == kKeep && !attr[c].empty());
    return f;
}
constexpr ByteFlags kNormalizeQuotedFlags = normalize_attribute_flags(kHtmlTable);
constexpr ByteFlags kNormalizeUnquotedFlags = normalize_attribute_flags(kUnquotedTable);

// Appends s percent-encoded. Normalize: keeps the reserved characters and
// valid %XX escapes (a URL made whole); otherwise encodes all but the
// unreserved (one part of a query). Attr (normalizing only): then escapes
// the result for an attribute value with that table.
template <bool Normalize, const ByteTable* Attr = nullptr>
void encode_url(std::string_view s, std::string& out) {
    static_assert(Normalize || Attr == nullptr);
    constexpr const UrlClasses& t = Normalize ? kNormalizeClasses : kQueryPartClasses;
    constexpr const ByteFlags& f = Attr == &kHtmlTable       ? kNormalizeQuotedFlags
                                   : Attr == &kUnquotedTable ? kNormalizeUnquotedFlags
                                   : Normalize               ? kNormalizeFlags
                                                             : kQueryPartFlags;
    std::size_t i = 0;
    for (;;) {
        const std::size_t at = i + first_flagged<f>(s.substr(i));
        out.append(s.data() + i, at - i);
        if (at == s.size()) return;
        const auto c = static_cast<unsigned char>(s[at]);
        i = at + 1;
        if constexpr (Attr != nullptr) {
            if (t[c] == kKeep) {  // a byte the attribute rewrites
                put_padded((Attr == &kHtmlTable ? kPadded<kHtmlTable> : kPadded<kUnquotedTable>)[c], out);
                continue;
            }
        }
        if (!encoded_at(t, s, at)) {  // the '%' of a valid escape
            out.push_back('%');
            continue;
        }
        const char d[3] = {'%', kLowerHex[c >> 4], kLowerHex[c & 15]};
        out.append(d, 3);
    }
}

// encode_url, or false (nothing appended) when no byte of s needs a look.
template <bool Normalize>
bool percent_encode(std::string_view s, std::string& out) {
    if (first_flagged<Normalize ? kNormalizeFlags : kQueryPartFlags>(s) == s.size()) return false;
    encode_url<Normalize>(s, out);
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
    encode_url<true>(url, out);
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

// Bytes a JS string (Regexp: a regular expression) rewrites: controls,
// the quotes, backslash, slash and the HTML specials, '`' (in a string),
// the regular expression's own specials (in one), and 0xE2, the first byte
// of U+2028 and U+2029. All other bytes, valid UTF-8 or not, stay.
constexpr ByteFlags make_js_string_flags(bool regexp) {
    ByteFlags f{};
    for (std::size_t c = 0; c < 0x20; ++c) f[c] = 1;
    for (char c : std::string_view(regexp ? "\\/\"&'+<>$()*-.?[]^{|}" : "\\/\"&'+<>`"))
        f[static_cast<unsigned char>(c)] = 1;
    f[0xE2] = 1;
    return f;
}
constexpr ByteFlags kJsStringFlags = make_js_string_flags(false);
constexpr ByteFlags kJsRegexpFlags = make_js_string_flags(true);

// Inside a JS string (Regexp: inside a regular expression literal).
template <bool Regexp>
void js_string_text(std::string_view s, std::string& out) {
    if (Regexp && s.empty()) {
        out += "(?:)";
        return;
    }
    constexpr const ByteFlags& flags = Regexp ? kJsRegexpFlags : kJsStringFlags;
    std::size_t i = 0;
    for (;;) {
        const std::size_t at = first_flagged<flags>(s, i);
        out.append(s.data() + i, at - i);
        if (at == s.size()) return;
        const auto c = static_cast<unsigned char>(s[at]);
        i = at + 1;
        switch (c) {
            case 0xE2:
                if (at + 2 < s.size() && static_cast<unsigned char>(s[at + 1]) == 0x80 &&
                    (s[at + 2] == '\xA8' || s[at + 2] == '\xA9')) {
                    unicode_escape(out, s[at + 2] == '\xA8' ? 0x2028 : 0x2029);
                    i = at + 3;
                } else {
                    out.push_back(static_cast<char>(c));
                }
                continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\f': out += "\\f"; continue;
            case '\r': out += "\\r"; continue;
            case '\\': out += "\\\\"; continue;
            case '/': out += "\\/"; continue;
            case '"': case '&': case '\'': case '+': case '<': case '>': case '`':
                unicode_escape(out, c);  // '`' only in a string
                continue;
            case '$': case '(': case ')': case '*': case '-': case '.': case '?':
            case '[': case ']': case '^': case '{': case '|': case '}':
                out.push_back('\\');  // only in a regular expression
                out.push_back(static_cast<char>(c));
                continue;
            default: unicode_escape(out, c);  // the other controls
        }
    }
}

// Bytes JSON text rewrites: quotes, backslash, controls, the HTML specials,
// and (to check UTF-8 and escape U+2028/9) every non-ASCII byte. In an
// attribute also those the attribute rewrites in what JSON keeps.
constexpr ByteFlags make_json_flags(bool attribute) {
    ByteFlags f{};
    for (std::size_t c = 0; c < 256; ++c)
        f[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' ||
               (attribute && !kHtmlTable[c].empty());
    return f;
}
constexpr ByteFlags kJsonFlags = make_json_flags(false);
constexpr ByteFlags kJsonAttributeFlags = make_json_flags(true);

// The JSON text of a string; InAttribute: then escaped for a quoted
// attribute value, in the same pass (JSON's own escapes hold only the
// quote the attribute rewrites).
template <bool InAttribute>
void json_text(std::string_view s, std::string& out) {
    constexpr const ByteFlags& flags = InAttribute ? kJsonAttributeFlags : kJsonFlags;
    constexpr PaddedText quote = InAttribute ? PaddedText{"&#34;", 5} : PaddedText{"\"", 1};
    put_padded(quote, out);
    std::size_t i = 0;
    for (;;) {
        const std::size_t at = i + first_flagged<flags>(s.substr(i));
        out.append(s.data() + i, at - i);
        i = at;
        if (i >= s.size()) break;
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t w = 0;
            char32_t r = decode_rune(s, i, w);
            if (r == kReplacement && !valid_rune_at(s, i)) put_unicode_escape(0xFFFD, out);
            else if (r == 0x2028 || r == 0x2029) put_unicode_escape(r, out);
            else out.append(s.data() + i, w);
            i += w;
            continue;
        }
        ++i;
        switch (c) {
            case '"': out.append(InAttribute ? std::string_view("\\&#34;") : std::string_view("\\\"")); break;
            case '\\': out.append("\\\\", 2); break;
            case '\n': out.append("\\n", 2); break;
            case '\r': out.append("\\r", 2); break;
            case '\t': out.append("\\t", 2); break;
            case '\'': case '+': put_padded(kPadded<kHtmlTable>[c], out); break;  // only flagged in an attribute
            default: put_unicode_escape(c, out);  // controls, < > &
        }
    }
    put_padded(quote, out);
}

// ---- shared --------------------------------------------------------------

// The text an escaper sees of its arguments: one string as itself, one
// integer in decimal (in digits, which must hold 24 bytes), else print's
// text in buf.
std::string_view argument_text(std::span<const Value> args, std::string& buf, char* digits) {
    if (args.size() == 1) {
        const Value& v = args[0];
        if (v.type_kind() == Kind::String) return v.str();
        if (v.type_kind() == Kind::Int) {
            auto r = std::to_chars(digits, digits + 24, v.i);
            return {digits, static_cast<std::size_t>(r.ptr - digits)};
        }
        if (v.type == nullptr && !v.nil_iface()) return {};
    }
    // What print sees: no piped nothing, records rather than pointers.
    constexpr std::size_t kOnStack = 8;
    std::array<Value, kOnStack> few;
    std::vector<Value> many;
    Value* shown = few.data();
    if (args.size() > kOnStack) {
        many.resize(args.size());
        shown = many.data();
    }
    std::size_t n = 0;
    for (Value v : args) {
        if (v.type == nullptr && !v.nil_iface()) continue;
        while (v.type_kind() == Kind::Pointer && v.p != nullptr) v = tmpl::deref(v);
        shown[n++] = v;
    }
    buf.clear();
    format_print(buf, std::span<const Value>(shown, n));
    return buf;
}

// Appends kind's escaping of s to out and returns true; or returns false,
// appending nothing, when the escaping leaves s as it is (checked where a
// scan is cheaper than a copy).
bool transform(Escaper kind, std::string_view s, std::string& out) {
    switch (kind) {
        case Escaper::Text:
        case Escaper::Rcdata:
        case Escaper::AttrValue: return replace_bytes<kHtmlTable, kHtmlFlags>(s, out);
        case Escaper::AttrUnquoted: return replace_bytes<kUnquotedTable, kUnquotedFlags>(s, out);
        case Escaper::UrlFilter:
            if (!unsafe_scheme(s)) return false;
            out += kUnsafeUrl;
            return true;
        case Escaper::UrlNormalize: return percent_encode<true>(s, out);
        case Escaper::UrlEscape: return percent_encode<false>(s, out);
        case Escaper::AttrName: attribute_name(s, out); return true;
        case Escaper::Comment: return true;
        case Escaper::Srcset: srcset(s, out); return true;
        case Escaper::JsValue: json_text<false>(s, out); return true;
        case Escaper::JsString: js_string_text<false>(s, out); return true;
        case Escaper::JsRegexp: js_string_text<true>(s, out); return true;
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

// A first step that sees the values: appends its text to out (scratch
// holds the printed arguments where it needs them).
void apply_to_values(Escaper kind, std::span<const Value> args, std::string& out, std::string& scratch) {
    switch (kind) {
        case Escaper::JsValue:
            if (args.size() <= 1) {
                js_value(args.empty() ? Value{} : args[0], out);
            } else {
                char digits[24];
                json_text<false>(argument_text(args, scratch, digits), out);
            }
            return;
        case Escaper::FnHtml:
        case Escaper::FnJs:
        case Escaper::FnUrlquery:
            scratch.clear();
            builtin_argument_text(scratch, args, kind == Escaper::FnJs);  // html, urlquery: see escapers.hpp
            transform(kind, scratch, out);
            return;
        default: return;  // Comment
    }
}

// ---- chains --------------------------------------------------------------

// Any chain, step by step: the first to the values, each later one to the
// text before it (the text in one of the two buffers, or in the value).
void chain_by_steps(std::span<const Escaper> chain, std::span<const Value> args, std::string& out,
                    std::string& buf_a, std::string& buf_b) {
    if (chain.empty()) return;
    std::string* spare = &buf_b;
    std::string* other = &buf_a;
    std::size_t k = 0;
    std::string_view cur;
    char digits[24];
    if (takes_values(chain[0])) {
        if (chain.size() == 1) {
            apply_to_values(chain[0], args, out, buf_b);
            return;
        }
        buf_a.clear();
        apply_to_values(chain[0], args, buf_a, buf_b);
        cur = buf_a;
        k = 1;
    } else {
        cur = argument_text(args, buf_a, digits);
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
        bool changed = true;
        if (!fused) changed = transform(step, cur, target);
        else if (next == Escaper::AttrUnquoted) encode_url<true, &kUnquotedTable>(cur, target);
        else encode_url<true, &kHtmlTable>(cur, target);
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

// The one string or integer a direct chain works on; Other sends the call
// to chain_by_steps.
enum class Arg { String, Int, Other };
Arg arg_of(std::span<const Value> args) {
    if (args.size() != 1) return Arg::Other;
    switch (args[0].type_kind()) {
        case Kind::String: return Arg::String;
        case Kind::Int: return Arg::Int;
        default: return Arg::Other;
    }
}

// Direct chains: the two commonest shapes of a page's actions, with one
// string or integer, written in one pass instead of a step per escaper; any
// other argument, and every other chain, goes step by step. Each stays for
// its paired figure (bench/template, bench_template against --steps, one
// family at a time step by step, ns/page of the home page): html_chain
// 1.22-1.26x, js_value_chain 1.26-1.31x; both together 1.42x (241 vs
// 343 us/page). Direct URL, query-part and JS/CSS string chains bought
// 1.10x together and were left out. The differential test of the two
// paths compares their bytes (tests/unit/tmpl_html/set_test.cpp).

// Text, Rcdata, AttrValue (T: kHtmlTable) or AttrUnquoted alone.
template <const ByteTable& T, const ByteFlags& F>
void html_chain(const Value* args, std::size_t argc, std::string& out, const ChainCall& call) {
    const std::span<const Value> a(args, argc);
    switch (arg_of(a)) {
        case Arg::String: {
            const std::string_view s = args[0].str();
            if (first_flagged<F>(s) == s.size()) out += s;  // most values of a page
            else append_replaced<T, F>(s, out);
            return;
        }
        case Arg::Int: append_int(args[0].i, out); return;
        case Arg::Other: chain_by_steps(call.chain, a, out, call.buf_a, call.buf_b); return;
    }
}

// JsValue, then AttrValue when InAttribute.
template <bool InAttribute>
void js_value_chain(const Value* args, std::size_t argc, std::string& out, const ChainCall& call) {
    const std::span<const Value> a(args, argc);
    switch (arg_of(a)) {
        case Arg::String: json_text<InAttribute>(args[0].str(), out); return;
        case Arg::Int: {  // padded with spaces
            out.push_back(' ');
            append_int(args[0].i, out);
            out.push_back(' ');
            return;
        }
        case Arg::Other:
            // A finite float the same way: its JSON holds no byte an
            // attribute rewrites, but for the '+' of an exponent of 21 or
            // more.
            if (argc == 1 && args[0].type_kind() == Kind::Float && std::isfinite(args[0].d) &&
                (!InAttribute || std::fabs(args[0].d) < 1e21)) {
                char d[kJsonNumberRoom + 2];
                d[0] = ' ';
                char* end = write_json_number(args[0].d, d + 1);
                *end++ = ' ';
                out.append(d, static_cast<std::size_t>(end - d));
                return;
            }
            chain_by_steps(call.chain, a, out, call.buf_a, call.buf_b);
            return;
    }
}

// A chain function of the steps' own shape called as a ChainFn.
using StepsFn = void(std::span<const Escaper>, std::span<const Value>, std::string&, std::string&, std::string&);
template <StepsFn* Steps>
void called_as_chain(const Value* args, std::size_t argc, std::string& out, const ChainCall& call) {
    Steps(call.chain, {args, argc}, out, call.buf_a, call.buf_b);
}

}  // namespace

namespace {
std::atomic<bool> direct_chains{true};
}  // namespace

void use_direct_chains(bool on) { direct_chains.store(on, std::memory_order_relaxed); }

ChainFn resolve_chain(std::span<const Escaper> chain) {
    using E = Escaper;
    if (!direct_chains.load(std::memory_order_relaxed)) return &called_as_chain<&chain_by_steps>;
    auto is = [&](std::initializer_list<E> want) {
        return std::equal(chain.begin(), chain.end(), want.begin(), want.end());
    };
    if (is({E::Text}) || is({E::AttrValue}) || is({E::Rcdata})) return &html_chain<kHtmlTable, kHtmlFlags>;
    if (is({E::AttrUnquoted})) return &html_chain<kUnquotedTable, kUnquotedFlags>;
    if (is({E::JsValue})) return &js_value_chain<false>;
    if (is({E::JsValue, E::AttrValue})) return &js_value_chain<true>;
    return &called_as_chain<&chain_by_steps>;
}

void apply_chain(std::span<const Escaper> chain, std::span<const Value> args, std::string& out,
                 std::string& buf_a, std::string& buf_b) {
    const ChainCall call{chain, buf_a, buf_b};
    resolve_chain(chain)(args.data(), args.size(), out, call);
}

void apply_to_text(Escaper kind, std::string_view s, std::string& out) {
    if (!transform(kind, s, out)) out += s;
}

void apply(Escaper kind, std::span<const Value> args, std::string& out) {
    std::string buf;
    if (takes_values(kind)) {
        apply_to_values(kind, args, out, buf);
        return;
    }
    char digits[24];
    apply_to_text(kind, argument_text(args, buf, digits), out);
}

void unicode_escape(std::string& out, char32_t r) {
    put_unicode_escape(r, out);
}

void json_string(std::string_view s, std::string& out) { json_text<false>(s, out); }

std::string_view escaper_name(Escaper kind) {
    static constexpr std::string_view names[] = {
        "Text", "Rcdata", "AttrValue", "AttrUnquoted", "AttrName", "Comment", "UrlFilter",
        "UrlNormalize", "UrlEscape", "Srcset", "JsValue", "JsString", "JsRegexp", "CssValue",
        "CssEscape", "FnHtml", "FnJs", "FnUrlquery"};
    return names[static_cast<std::size_t>(kind)];
}

}  // namespace tmpl::html
