// The escaper functions.
#include "gotemplate/html/escapers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "gotemplate/html/context.hpp"
#include "gotemplate/html/utf8.hpp"

namespace gotemplate::html {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Takes both cases, since it looks at input: the URL code asks whether '%' starts a valid escape,
// the CSS code whether the next character would lengthen a hex escape.
bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// '\v' is not a space in HTML, so it does not separate parts of a srcset, although the
// unquoted-value escaper still replaces it.
bool is_html_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_css_space(char c) { return is_html_space(c); }

// An empty view means that the character needs no entity. Callers test for that, so no entry may
// be an empty string.
std::string_view html_entity(char c) {
    switch (c) {
    case '"': return "&#34;";
    case '&': return "&amp;";
    case '\'': return "&#39;";
    case '+': return "&#43;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return {};
    }
}

// Even the largest 32-bit value gives "&#xffffffff;", 12 characters, so snprintf cannot truncate
// here and n is the true length.
void append_hex_entity(std::string& out, char32_t r) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "&#x%x;", static_cast<unsigned>(r));
    out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

namespace {
// The first i >= from with cls[p[i]] != 0, or n: four bytes a step while
// none of them is special.
template <class T>
inline std::size_t skip_plain(const unsigned char* p, std::size_t i, std::size_t n, const T* cls) {
    while (i + 4 <= n && !(cls[p[i]] | cls[p[i + 1]] | cls[p[i + 2]] | cls[p[i + 3]])) i += 4;
    while (i < n && !cls[p[i]]) ++i;
    // Either n or the index of a special byte, so a caller must test for n before it reads p[i].
    // With the first special byte at index 6 and i = 0, the first loop stops at 4, because the
    // group 4..7 is not plain, and the second steps through 4 and 5 to 6.
    return i;
}

// Which bytes the HTML escaper replaces, and by what, built once.
struct HtmlTable {
    bool special[256] = {};
    // The views point at string literals, which live as long as the program, so the table can hold
    // them without owning text.
    std::string_view rep[256];
    HtmlTable() {
        rep[0] = "\xEF\xBF\xBD";  // NUL becomes U+FFFD
        for (char c : std::string_view("\"&'+<>")) rep[static_cast<unsigned char>(c)] = html_entity(c);
        // Derived from rep, so a byte is marked exactly when it has a replacement. A new
        // replacement needs an entry in rep and nothing else.
        for (int c = 0; c < 256; ++c) special[c] = !rep[c].empty();
    }
};
// Filled during static initialisation and read afterwards, so threads share it without a lock.
const HtmlTable kHtml;
}  // namespace

// Works on bytes: nothing from 0x80 up is marked, so multi-byte UTF-8 goes through unchanged. Text
// that already holds entities is escaped again ("&amp;" becomes "&amp;amp;"). As with the other
// appenders, s must not be a view into out, because growing out could move the bytes it points at.
void append_html_escaped(std::string& out, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    for (;;) {
        // Copies the plain run before each special byte in one append: "a<b" appends "a", then
        // "&lt;", then "b" on the second round, where j reaches n.
        std::size_t j = skip_plain(p, i, n, kHtml.special);
        out.append(s.data() + i, j - i);
        if (j == n) return;
        out.append(kHtml.rep[p[j]]);
        i = j + 1;
    }
}

// For attribute values without quotes, where a space or another delimiter would end the value: "a
// b" becomes "a&#32;b". It reads runes rather than bytes because it must also recognise code
// points near U+FFFF. The text from written up to i is the part read but not yet copied.
void append_html_nospace_escaped(std::string& out, std::string_view s) {
    std::size_t written = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t w;
        char32_t r = decode_rune(s, i, w);
        std::string_view rep;
        switch (r) {
        case 0: rep = "&#xfffd;"; break;
        case '\t': rep = "&#9;"; break;
        case '\n': rep = "&#10;"; break;
        case '\v': rep = "&#11;"; break;
        case '\f': rep = "&#12;"; break;
        case '\r': rep = "&#13;"; break;
        case ' ': rep = "&#32;"; break;
        case '=': rep = "&#61;"; break;
        case '`': rep = "&#96;"; break;
        default:
            // The range test must come before the cast. U+013C cut down to a char would be 0x3C
            // and be taken for '<'.
            if (r < 0x80) rep = html_entity(static_cast<char>(r));
        }
        // U+FFFD lies in the second range, so a byte that is not valid UTF-8, which decode_rune
        // reports as that rune, comes out as "&#xfffd;" instead of being copied raw.
        if (rep.empty() && ((r >= 0xFDD0 && r <= 0xFDEF) || (r >= 0xFFF0 && r <= 0xFFFF))) {
            // Non-characters, which some browsers refuse in unquoted values.
            out.append(s.substr(written, i - written));
            append_hex_entity(out, r);
            written = i + w;
        } else if (!rep.empty()) {
            out.append(s.substr(written, i - written));
            out.append(rep);
            written = i + w;
        }
        i += w;
    }
    out.append(s.substr(written));
}

// For names that come from data. The result is either the whole name in lower case or the failsafe
// text; a name is not repaired by dropping characters. "data-x" fails, because a hyphen is neither
// a letter nor a digit.
void append_html_name_filtered(std::string& out, std::string_view s) {
    // Writing nothing would leave the markup around this point without its name, so an empty value
    // counts as a failure.
    if (s.empty()) { out += kFilterFailsafe; return; }
    std::string l(s);
    for (char& c : l)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Asked with the lower-cased name, so that a change of case cannot get a name with a special
    // content type past the test.
    if (attr_type(l) != ContentType::Plain) { out += kFilterFailsafe; return; }
    for (char c : l)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) { out += kFilterFailsafe; return; }
    out += l;
}

namespace {

// Lowers a but not b, so b must be given in lower case: ieq("HTTP", "http") holds and ieq("http",
// "HTTP") does not.
bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A URL is safe unless it names a scheme other than http, https or mailto
// (a ':' before any '/').
bool is_safe_url(std::string_view s) {
    std::size_t colon = s.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view scheme = s.substr(0, colon);
    if (scheme.find('/') != std::string_view::npos) return true;
    return ieq(scheme, "http") || ieq(scheme, "https") || ieq(scheme, "mailto");
}

}  // namespace

// Judges the scheme and escapes nothing: an accepted URL is copied as it came. The sequences
// therefore put a URL normaliser or the CSS escaper after it.
void append_url_filtered(std::string& out, std::string_view s) {
    if (!is_safe_url(s)) { out += "#"; out += kFilterFailsafe; return; }
    out += s;
}

namespace {
// What the URL escapers do with each byte, in three modes: normalising a
// whole URL, the same followed by attribute escaping, and escaping a query
// part. 0 copies the byte, 1 percent-encodes it, 2 ('%') keeps it before
// two hex digits and encodes it otherwise, 3 writes its HTML entity.
struct UrlTable {
    unsigned char norm[256] = {}, norm_attr[256] = {}, esc[256] = {};
    UrlTable() {
        for (int c = 0; c < 256; ++c) {
            bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              std::string_view("-._~").find(char(c)) != std::string_view::npos;
            // Quotes and parentheses are not in this list, so they are percent-encoded even in a
            // whole URL. An apostrophe becomes "%27" and cannot end a quoted attribute or a quoted
            // CSS url.
            bool reserved = c != 0 && std::string_view("!#$&*+,/:;=?@[]").find(char(c)) != std::string_view::npos;
            unsigned char k = unreserved || reserved ? 0 : c == '%' ? 2 : 1;
            norm[c] = k;
            // The normaliser keeps '&' and '+'; the attribute escaper then
            // writes their entities. Its other specials are encoded already.
            norm_attr[c] = (c == '&' || c == '+') ? 3 : k;
            // A query part has no reserved characters and no existing escapes to respect, so '%'
            // is encoded as well: "a%20" becomes "a%2520".
            esc[c] = unreserved ? 0 : 1;
        }
    }
};
const UrlTable kUrl;

// cls is one of the three arrays of UrlTable and sets the mode. Encoding goes byte by byte, so a
// rune of several bytes gives several escapes: U+00E9 becomes "%c3%a9".
void url_process(std::string& out, std::string_view s, const unsigned char* cls) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), written = 0, i = 0;
    for (;;) {
        i = skip_plain(p, i, n, cls);
        if (i == n) break;
        unsigned char u = p[i];
        // Class 2 without two hex digits after it drops through to percent-encoding, so "100%"
        // becomes "100%25" while "%2F" stays. When the escape is kept, i moves on but written does
        // not, so the '%' is copied later with the run around it.
        unsigned char k = cls[u];
        // A valid escape stays as it is in a whole URL.
        if (k == 2 && i + 2 < n && is_hex(s[i + 1]) && is_hex(s[i + 2])) { ++i; continue; }
        out.append(s.data() + written, i - written);
        if (k == 3) {
            out.append(html_entity(static_cast<char>(u)));
        } else {
            char e[3] = {'%', kHex[u >> 4], kHex[u & 15]};
            out.append(e, 3);
        }
        written = ++i;
    }
    out.append(s.data() + written, n - written);
}
}  // namespace

// With norm, s is a whole URL and "a/b?c" stays as it is. Without it, s is one part of a query and
// the same text becomes "a%2fb%3fc".
void append_url_processed(std::string& out, std::string_view s, bool norm) {
    url_process(out, s, norm ? kUrl.norm : kUrl.esc);
}

namespace {

// Handles one candidate of a srcset, the range [left, right): leading space, URL, then
// descriptors. It is written complete or replaced by the failsafe. For " a.png 2x" start is 1 and
// end is 6, so the URL is "a.png" and " 2x" is copied after it.
void srcset_element(std::string& out, std::string_view s, std::size_t left, std::size_t right) {
    std::size_t start = left;
    while (start < right && is_html_space(s[start])) ++start;
    // Without a space after the URL, end stays at right and the descriptor part is empty, which
    // passes the check below.
    std::size_t end = right;
    for (std::size_t i = start; i < right; ++i)
        if (is_html_space(s[i])) { end = i; break; }
    std::string_view url = s.substr(start, end - start);
    if (is_safe_url(url)) {
        // Descriptors ("2x", "100w") need no escaping when plain.
        bool metadata_ok = true;
        for (std::size_t i = end; i < right; ++i) {
            char c = s[i];
            // One character outside this set rejects the whole element, URL included; "1.5x" fails
            // on its '.'.
            if (!(is_html_space(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (c >= '0' && c <= '9'))) {
                metadata_ok = false;
                break;
            }
        }
        if (metadata_ok) {
            out.append(s.substr(left, start - left));
            append_url_processed(out, url, true);
            out.append(s.substr(end, right - end));
            return;
        }
    }
    out += "#";
    out += kFilterFailsafe;
}

}  // namespace

// Splits at each comma, including one inside a URL, and judges the pieces separately: in "a
// 1x,javascript:b 2x" the first is kept and the second is replaced. The piece after the last comma
// is handled after the loop, and an empty string writes nothing.
void append_srcset_filtered(std::string& out, std::string_view s) {
    std::size_t written = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == ',') {
            srcset_element(out, s, written, i);
            out += ',';
            written = i + 1;
        }
    }
    srcset_element(out, s, written, s.size());
}

namespace {

// Replacement of runes below 0x20 in JS strings and regexps.
void append_low_js(std::string& out, char32_t r) {
    switch (r) {
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default:
        out += "\\u00";
        out += kHex[(r >> 4) & 15];
        out += kHex[r & 15];
    }
}

void append_js_replaced(std::string& out, std::string_view s, bool regexp) {
    std::size_t written = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t w;
        char32_t r = decode_rune(s, i, w);
        std::string_view rep;
        // Runes below 0x20 take a separate route because some of their escapes are computed and
        // cannot be a view of a literal in rep.
        bool low = false;
        if (r < 0x20) {
            low = true;
        } else {
            switch (r) {
            case '"': rep = "\\u0022"; break;
            case '&': rep = "\\u0026"; break;
            case '\'': rep = "\\u0027"; break;
            case '+': rep = "\\u002b"; break;
            case '/': rep = "\\/"; break;
            case '<': rep = "\\u003c"; break;
            case '>': rep = "\\u003e"; break;
            case '\\': rep = "\\\\"; break;
            // U+2028 and U+2029 are line terminators in JS, which a regexp literal may not
            // contain, nor a string literal in older engines.
            case 0x2028: rep = "\\u2028"; break;
            case 0x2029: rep = "\\u2029"; break;
            default: break;
            }
            if (rep.empty()) {
                // A backtick matters in strings, where it could end a template literal. In a
                // regexp it is an ordinary character and is left alone.
                if (!regexp) {
                    if (r == '`') rep = "\\u0060";
                } else {
                    switch (r) {
                    case '$': rep = "\\$"; break;
                    case '(': rep = "\\("; break;
                    case ')': rep = "\\)"; break;
                    case '*': rep = "\\*"; break;
                    case '-': rep = "\\-"; break;
                    case '.': rep = "\\."; break;
                    case '?': rep = "\\?"; break;
                    case '[': rep = "\\["; break;
                    case ']': rep = "\\]"; break;
                    case '^': rep = "\\^"; break;
                    case '{': rep = "\\{"; break;
                    case '|': rep = "\\|"; break;
                    case '}': rep = "\\}"; break;
                    default: break;
                    }
                }
            }
        }
        if (low || !rep.empty()) {
            out.append(s.substr(written, i - written));
            if (low) append_low_js(out, r);
            else out.append(rep);
            written = i + w;
        }
        i += w;
    }
    out.append(s.substr(written));
}

}  // namespace

void append_js_str_escaped(std::string& out, std::string_view s) { append_js_replaced(out, s, false); }

void append_js_regexp_escaped(std::string& out, std::string_view s) {
    // out may already hold text from before this call, so emptiness is judged by its growth, not
    // by its size.
    std::size_t before = out.size();
    append_js_replaced(out, s, true);
    if (out.size() == before) out += "(?:)";  // an empty regexp would start a comment
}

// Replaces bytes by CSS hex escapes without leading zeros, so the character that follows matters.
// In "a:b" the 'b' is a hex digit and the result is "a\3a b"; in ":x" no space is needed and the
// result is "\3ax".
void append_css_escaped(std::string& out, std::string_view s) {
    std::size_t written = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::string_view rep;
        switch (s[i]) {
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
        case '\\': rep = "\\\\"; break;
        case '{': rep = "\\7b"; break;
        case '}': rep = "\\7d"; break;
        // Goes to the next byte without touching written, so the character joins the run that the
        // next replacement, or the end, copies.
        default: continue;
        }
        out.append(s.substr(written, i - written));
        out.append(rep);
        // At the end of the value a space is written too, because the template text that follows
        // could begin with a hex digit. A doubled backslash is not a hex escape and gets none.
        written = i + 1;
        // A hex escape ends at a space, which must be written when the next
        // character could extend it.
        if (rep != "\\\\" && (written == s.size() || is_hex(s[written]) || is_css_space(s[written])))
            out += ' ';
    }
    out.append(s.substr(written));
}

// Accepts or rejects a whole CSS value. Escapes are decoded first, so a parenthesis written as
// "\28" is caught like a plain one, and it is the decoded text that is written.
void append_css_value_filtered(std::string& out, std::string_view s) {
    std::string b = decode_css(s);
    // Collects the ASCII name characters in lower case for the keyword test after the loop.
    // Hyphens are dropped by their own case, so "-moz-binding" arrives as "mozbinding", which is
    // why the test looks for that spelling.
    std::string id;
    for (std::size_t i = 0; i < b.size(); ++i) {
        char c = b[i];
        switch (c) {
        case '\0': case '"': case '\'': case '(': case ')': case '/': case ';': case '@':
        case '[': case '\\': case ']': case '`': case '{': case '}':
            out += kFilterFailsafe;
            return;
        case '-':
            // "--" would allow "<!--" and "-->".
            if (i != 0 && b[i - 1] == '-') { out += kFilterFailsafe; return; }
            break;
        default:
            // Bytes from 0x80 up stay out of id but are still written as part of b.
            if (static_cast<unsigned char>(c) < 0x80 && is_css_nmchar(static_cast<unsigned char>(c)))
                id += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
        out += kFilterFailsafe;
        return;
    }
    out += b;
}

// ---- values ---------------------------------------------------------------

namespace {

// Pointers are followed to what they point at (a nil pointer stays).
Value indirect(Value v) {
    while (v.kind() == Kind::Pointer && v.p != nullptr) v = deref(v);
    return v;
}

}  // namespace

// Joins the arguments as Go's Sprint does, with a space between two operands when neither is a
// string: 1, 2, "a", 3 gives "1 2a3".
void append_stringified(std::string& out, std::span<const Value> args) {
    if (args.size() == 1 && args[0].kind() == Kind::String) {
        out += args[0].str();
        return;
    }
    bool prev_string = true;  // no space before the first operand
    bool first = true;
    for (const Value& a : args) {
        // An untyped nil prints nothing rather than "<nil>".
        if (a.is_nil()) continue;
        // A skipped nil changes neither first nor prev_string, so its neighbours are spaced as if
        // it were not there: 1, nil, 2 gives "1 2".
        Value v = indirect(a);
        bool is_string = v.kind() == Kind::String;
        if (!first && !is_string && !prev_string) out += ' ';
        if (is_string) out += v.str();
        else append_default(out, v);
        prev_string = is_string;
        first = false;
    }
}

namespace {

// Bytes that JSON strings do not carry as they are (or, from 0x80, that
// need a look at the rune they start).
struct JsonTable {
    bool special[256] = {};
    JsonTable() {
        // JSON itself allows '<', '>' and '&' in strings. They are marked because the output goes
        // into HTML, where "</script>" inside a string would end the script.
        for (int c = 0; c < 256; ++c)
            special[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
    }
};
const JsonTable kJson;

// Writes the quotes as well as the content. The slice from written to i is pending, and each
// replacement first flushes it.
void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t written = 0, n = s.size();
    for (std::size_t i = 0;;) {
        i = skip_plain(p, i, n, kJson.special);
        if (i == n) break;
        unsigned char c = p[i];
        if (c < 0x80) {
            out.append(s.substr(written, i - written));
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
            ++i;
            written = i;
            continue;
        }
        std::size_t w;
        char32_t r = decode_rune(s, i, w);
        // The width tells a broken byte from a real U+FFFD, which takes three bytes in UTF-8 and
        // is copied unchanged.
        if (r == 0xFFFD && w == 1) {
            out.append(s.substr(written, i - written));
            out += "\\ufffd";
            ++i;
            written = i;
            continue;
        }
        if (r == 0x2028 || r == 0x2029) {
            out.append(s.substr(written, i - written));
            out += r == 0x2028 ? "\\u2028" : "\\u2029";
            i += w;
            written = i;
            continue;
        }
        i += w;
    }
    out.append(s.substr(written));
    out += '"';
}

// Returns false for values that JSON has no form for, setting *err and leaving out untouched.
// Hence err must not be null.
bool append_json_float(std::string& out, double f, std::string* err) {
    if (std::isnan(f) || std::isinf(f)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s", std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf"));
        *err = std::string("json: unsupported value: ") + buf;
        return false;
    }
    char buf[64];
    double a = std::fabs(f);
    std::to_chars_result res;
    // Zero is excluded because it is below 1e-6 and would otherwise be written as "0e+00". In the
    // fixed range the text has at most a few dozen characters, so buf is large enough.
    bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
    res = std::to_chars(buf, buf + sizeof buf, f, sci ? std::chars_format::scientific
                                                       : std::chars_format::fixed);
    std::string s(buf, res.ptr);
    if (sci) {
        // "1e-07" → "1e-7", as Go writes exponents.
        std::size_t n = s.size();
        // to_chars writes at least two exponent digits. The padding zero can occur for -7 to -9
        // only, as positive exponents here start at 21.
        if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
            s[n - 2] = s[n - 1];
            s.pop_back();
        }
    }
    out += s;
    return true;
}

// State for the map callback, which has no captures and receives it through a void pointer. ok
// carries a failure out to append_json, which does not use what map_each returns.
struct JsonCtx {
    std::string* out;
    std::string* err;
    bool ok;
    bool first;
};

}  // namespace

// Calls itself for pointers, elements and fields. On failure it returns false with *err set and
// may leave half a value in out, so the caller must cut out back to its earlier length, as
// append_js_value does.
bool append_json(std::string& out, const Value& v, std::string* err) {
    switch (v.kind()) {
    case Kind::Nil:
        out += "null";
        return true;
    case Kind::Bool:
        out += v.b ? "true" : "false";
        return true;
    case Kind::Int: {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v.i);
        out.append(buf, r.ptr);
        return true;
    }
    case Kind::Float:
        return append_json_float(out, v.d, err);
    case Kind::String:
        append_json_string(out, v.str());
        return true;
    case Kind::Pointer:
        if (v.p == nullptr) { out += "null"; return true; }
        return append_json(out, deref(v), err);
    case Kind::Slice: {
        out += '[';
        std::size_t n = slice_len(v);
        // The comma goes before each element but the first, so an empty slice gives "[]".
        for (std::size_t i = 0; i < n; ++i) {
            if (i) out += ',';
            if (!append_json(out, slice_at(v, i), err)) return false;
        }
        out += ']';
        return true;
    }
    case Kind::Map: {
        out += '{';
        JsonCtx cx{&out, err, true, true};
        map_each(v, &cx, [](void* p, std::string_view k, const Value& e) -> bool {
            auto* c = static_cast<JsonCtx*>(p);
            if (!c->first) *c->out += ',';
            c->first = false;
            append_json_string(*c->out, k);
            *c->out += ':';
            // Both steps are needed: ok is what the code after map_each looks at, and the return
            // value is the callback's answer to map_each.
            if (!append_json(*c->out, e, c->err)) { c->ok = false; return false; }
            return true;
        });
        if (!cx.ok) return false;
        out += '}';
        return true;
    }
    case Kind::Struct: {
        out += '{';
        std::size_t n = struct_field_count(v);
        for (std::size_t i = 0; i < n; ++i) {
            if (i) out += ',';
            append_json_string(out, struct_field_name(v, i));
            out += ':';
            if (!append_json(out, struct_field(v, i), err)) return false;
        }
        out += '}';
        return true;
    }
    case Kind::Complex:
    case Kind::Func:
        *err = "json: unsupported type: " + std::string(v.type->name);
        return false;
    }
    out += "null";
    return true;
}

void append_js_value(std::string& out, const Value& v) {
    // The two usual cases directly: a string is quoted (never padded), an
    // integer is padded (it starts and ends with a word character).
    if (v.kind() == Kind::String) {
        append_json_string(out, v.str());
        return;
    }
    if (v.kind() == Kind::Int) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.i);
        out += ' ';
        out.append(buf, r.ptr);
        out += ' ';
        return;
    }
    // The JSON is written in place; padding is added around it afterwards.
    std::size_t start = out.size();
    std::string err;
    if (!append_json(out, v, &err)) {
        // Drops what append_json wrote before it failed, for instance the '[' and first elements
        // of a slice that holds a function.
        out.resize(start);
        // The error goes into a comment, which it must not be able to end.
        out += " /* ";
        for (std::size_t i = 0; i < err.size(); ++i) {
            if (err[i] == '*' && i + 1 < err.size() && err[i + 1] == '/') { out += "* /"; ++i; }
            else out += err[i];
        }
        out += " */null ";
        return;
    }
    if (out.size() == start) { out += " null "; return; }
    // Keep numbers and words from running into keywords next to them. Only
    // ASCII runes are word characters, so the end bytes tell.
    unsigned char first = static_cast<unsigned char>(out[start]);
    unsigned char last = static_cast<unsigned char>(out.back());
    // One matching end pads both: "-1.5" starts with '-' but ends with a digit and becomes " -1.5
    // ", while "[1]" matches at neither end and stays as it is.
    if (is_js_ident_part(first) || is_js_ident_part(last)) {
        out.insert(start, 1, ' ');
        out += ' ';
    }
}

// ---- the functions of the set ----------------------------------------------

namespace {

using Appender = void (*)(std::string&, std::string_view);

// The text of an escaper's arguments as fmt.Sprint gives it: a lone string
// as it is, a lone integer in buf, else printed into a per-thread buffer.
struct ArgText {
    // text may point into this array, so an ArgText must not be copied: the copy's view would
    // still refer to the original object.
    char buf[24];
    std::string_view text;
    explicit ArgText(std::span<const Value> args) {
        if (args.size() == 1) {
            const Value& v = args[0];
            if (v.kind() == Kind::String) { text = v.str(); return; }
            // A uint8 is left to the general path below, where append_default decides how it is
            // printed.
            if (v.kind() == Kind::Int && v.type->name != "uint8") {
                auto r = std::to_chars(buf, buf + sizeof buf, v.i);
                text = std::string_view(buf, std::size_t(r.ptr - buf));
                return;
            }
        }
        // Shared by the ArgText objects of a thread, so text from this path lasts until the next
        // one takes the path. Users must consume it at once, as the emit functions here do.
        thread_local std::string s;
        s.clear();
        append_stringified(s, args);
        text = s;
    }
};

void emit_text_with(Appender f, std::span<const Value> args, std::string& out) {
    ArgText t(args);
    f(out, t.text);
}

// The escaper is a template argument, so each one gets a function of its own that fits the emit
// pointer of Function; emit_text_with serves where it is known at run time.
template <Appender F>
void emit_text(const Function&, std::span<const Value> args, CallContext&, std::string& out) {
    ArgText t(args);
    F(out, t.text);
}

// The call form of emit_text: it produces a Value instead of writing to the output. The escaper
// runs on scratch space first, and its result is then compared with the argument.
template <Appender F>
Value call_text(const Function& self, std::span<const Value> args, CallContext& cx) {
    std::string& s = cx.scratch();
    emit_text<F>(self, args, cx, s);
    // Text that needed no escaping is handed on as it came, uncopied.
    if (args.size() == 1 && args[0].kind() == Kind::String && args[0].str() == s) return args[0];
    return make_string(cx.keep(s));
}

template <Appender F>
Function text_function() {
    Function f;
    f.params = {nullptr};
    f.variadic = true;
    f.call = &call_text<F>;
    f.emit = &emit_text<F>;
    return f;
}

void url_normalize(std::string& out, std::string_view s) { append_url_processed(out, s, true); }
void url_escape(std::string& out, std::string_view s) { append_url_processed(out, s, false); }
// Writes nothing, whatever the value, so an action inside a comment leaves no trace in the output.
void comment_escape(std::string&, std::string_view) {}
void plain(std::string& out, std::string_view s) { out += s; }

// A single argument keeps its type, so a number stays a number and a map becomes an object.
// Several are joined into one string: 1 and 2 give "1 2" in quotes. With no arguments the result
// is an empty quoted string.
void emit_js_value(const Function&, std::span<const Value> args, CallContext&, std::string& out) {
    if (args.size() == 1) {
        append_js_value(out, indirect(args[0]));
        return;
    }
    // Several arguments are printed as one string first.
    std::string s;
    append_stringified(s, args);
    append_js_value(out, make_string(s));
}

Value call_js_value(const Function& self, std::span<const Value> args, CallContext& cx) {
    std::string& s = cx.scratch();
    emit_js_value(self, args, cx, s);
    return make_string(cx.keep(s));
}

}  // namespace

// ---- chains -----------------------------------------------------------------

namespace {

// One escaper of a chain: over text, or (the JS value escaper) over the value.
struct Stage {
    Appender text = nullptr;  // null: the JS value escaper
};

struct Chain {
    // Holds at least two entries, because escaper_functions skips shorter sequences; emit_chain
    // relies on that.
    std::vector<Stage> stages;
    // The whole sequence in one pass over the text, where one exists.
    Appender fused = nullptr;
};

// URL sequences fused: the attribute escaper after the URL normaliser only
// changes '&' and '+'; after the query escaper it changes nothing.
void url_filter_normalize_attr(std::string& out, std::string_view s) {
    if (!is_safe_url(s)) { out += "#"; out += kFilterFailsafe; return; }
    // One pass does the work of both steps: "a&b c" becomes "a&amp;b%20c".
    url_process(out, s, kUrl.norm_attr);
}
void url_filter_normalize(std::string& out, std::string_view s) {
    if (!is_safe_url(s)) { out += "#"; out += kFilterFailsafe; return; }
    url_process(out, s, kUrl.norm);
}
void url_normalize_attr(std::string& out, std::string_view s) { url_process(out, s, kUrl.norm_attr); }
void url_escape_attr(std::string& out, std::string_view s) { url_process(out, s, kUrl.esc); }

// Compares the whole sequence, order included; a null result makes emit_chain run the stages one
// by one. Sequences ending in the nospace escaper are not fused here: the normaliser keeps '=',
// which that escaper still has to replace.
Appender fused_named(const std::vector<std::string>& names) {
    auto is = [&](std::initializer_list<std::string_view> l) {
        return std::equal(names.begin(), names.end(), l.begin(), l.end());
    };
    if (is({"urlfilter", "urlnormalizer", "attrescaper"})) return &url_filter_normalize_attr;
    if (is({"urlfilter", "urlnormalizer"})) return &url_filter_normalize;
    if (is({"urlnormalizer", "attrescaper"})) return &url_normalize_attr;
    if (is({"urlescaper", "attrescaper"})) return &url_escape_attr;
    return nullptr;
}

// The escapers by their short names (the part after "_html_template_").
Stage stage_named(std::string_view n) {
    if (n == "attrescaper" || n == "htmlescaper" || n == "rcdataescaper") return {&append_html_escaped};
    if (n == "commentescaper") return {&comment_escape};
    if (n == "cssescaper") return {&append_css_escaped};
    if (n == "cssvaluefilter") return {&append_css_value_filtered};
    if (n == "htmlnamefilter") return {&append_html_name_filtered};
    if (n == "jsregexpescaper") return {&append_js_regexp_escaped};
    if (n == "jsstrescaper") return {&append_js_str_escaped};
    if (n == "nospaceescaper") return {&append_html_nospace_escaped};
    if (n == "srcsetescaper") return {&append_srcset_filtered};
    if (n == "urlescaper") return {&url_escape};
    if (n == "urlfilter") return {&append_url_filtered};
    if (n == "urlnormalizer") return {&url_normalize};
    // A name not listed above also ends up here, so a new escaper used in a sequence needs its own
    // entry. emit_chain accepts a null stage in first place only.
    return {};  // jsvalescaper
}

// The first stage turns the arguments into text, the later ones map text to text, and the last
// writes straight to out. For urlfilter, urlnormalizer, nospaceescaper the filter fills a, the
// normaliser goes through b and is swapped back, and the nospace escaper reads a.
void emit_chain(const Function& self, std::span<const Value> args, CallContext& cx,
                std::string& out) {
    const Chain& chain = *static_cast<const Chain*>(self.data);
    if (chain.fused) {
        emit_text_with(chain.fused, args, out);
        return;
    }
    const auto& stages = chain.stages;
    // Two buffers per thread carry the text from stage to stage.
    thread_local std::string a, b;
    a.clear();
    if (stages[0].text) emit_text_with(stages[0].text, args, a);
    else emit_js_value(self, args, cx, a);
    // Runs the stages between first and last. A chain of two has none, so the loop does not start.
    for (std::size_t k = 1; k + 1 < stages.size(); ++k) {
        b.clear();
        stages[k].text(b, a);
        a.swap(b);
    }
    stages.back().text(out, a);
}

Value call_chain(const Function& self, std::span<const Value> args, CallContext& cx) {
    std::string& s = cx.scratch();
    emit_chain(self, args, cx, s);
    return make_string(cx.keep(s));
}

}  // namespace

// Cuts the common prefix by length without checking it, so each name must carry it; one shorter
// than the prefix makes substr throw. The url filter and normaliser give
// "_html_template_chain_urlfilter_urlnormalizer".
std::string chain_name(const std::vector<std::string>& escapers) {
    std::string n = "_html_template_chain";
    for (const std::string& e : escapers) {
        n += '_';
        n += std::string_view(e).substr(std::string_view("_html_template_").size());
    }
    return n;
}

// Built on the first call; later calls return the same vector. Concurrent first calls wait for the
// one that builds it, as the language guarantees for local statics.
const std::vector<std::pair<std::string, Function>>& escaper_functions() {
    static const std::vector<std::pair<std::string, Function>> fns = [] {
        std::vector<std::pair<std::string, Function>> v;
        v.emplace_back("_html_template_attrescaper", text_function<&append_html_escaped>());
        v.emplace_back("_html_template_commentescaper", text_function<&comment_escape>());
        v.emplace_back("_html_template_cssescaper", text_function<&append_css_escaped>());
        v.emplace_back("_html_template_cssvaluefilter", text_function<&append_css_value_filtered>());
        v.emplace_back("_html_template_htmlnamefilter", text_function<&append_html_name_filtered>());
        v.emplace_back("_html_template_htmlescaper", text_function<&append_html_escaped>());
        v.emplace_back("_html_template_jsregexpescaper", text_function<&append_js_regexp_escaped>());
        v.emplace_back("_html_template_jsstrescaper", text_function<&append_js_str_escaped>());
        // Set up by hand because text_function would turn the argument into text first, and this
        // escaper needs the value with its type.
        Function js;
        js.params = {nullptr};
        js.variadic = true;
        js.call = &call_js_value;
        js.emit = &emit_js_value;
        v.emplace_back("_html_template_jsvalescaper", js);
        v.emplace_back("_html_template_nospaceescaper", text_function<&append_html_nospace_escaped>());
        v.emplace_back("_html_template_rcdataescaper", text_function<&append_html_escaped>());
        v.emplace_back("_html_template_srcsetescaper", text_function<&append_srcset_filtered>());
        v.emplace_back("_html_template_urlescaper", text_function<&url_escape>());
        v.emplace_back("_html_template_urlfilter", text_function<&append_url_filtered>());
        v.emplace_back("_html_template_urlnormalizer", text_function<&url_normalize>());
        v.emplace_back("_eval_args_", text_function<&plain>());
        // Every sequence the pass can append, as one function each.
        static const std::vector<std::vector<std::string>> firsts = {
            {"urlfilter", "urlnormalizer"}, {"urlfilter", "cssescaper"}, {"urlnormalizer"},
            {"cssescaper"}, {"urlescaper"}, {"jsvalescaper"}, {"jsstrescaper"},
            {"jsregexpescaper"}, {"cssvaluefilter"}, {"htmlescaper"}, {"rcdataescaper"}, {},
            {"htmlnamefilter"}, {"srcsetescaper"}, {"commentescaper"}};
        // The second half of a sequence: nothing, the escaper for unquoted attribute values, or
        // the one for quoted values.
        static const std::vector<std::vector<std::string>> lasts = {
            {}, {"nospaceescaper"}, {"attrescaper"}};
        // Owns the chains that the functions refer to by raw pointer. Each is a separate
        // allocation, so the pointers stay valid when the vector grows.
        static std::vector<std::unique_ptr<Chain>> chains;
        for (const auto& f : firsts) {
            for (const auto& l : lasts) {
                std::vector<std::string> names;
                for (const auto& x : f) names.push_back("_html_template_" + x);
                for (const auto& x : l) names.push_back("_html_template_" + x);
                // Single escapers are registered above under their own names, and the empty pair
                // is no function at all. Of the 45 pairs this skips 15 and leaves 30 chains.
                if (names.size() < 2) continue;
                auto c = std::make_unique<Chain>();
                for (const auto& x : f) c->stages.push_back(stage_named(x));
                for (const auto& x : l) c->stages.push_back(stage_named(x));
                // fused_named compares short names, while chain_name expects the full ones, so
                // both lists are built.
                std::vector<std::string> shorts(f);
                shorts.insert(shorts.end(), l.begin(), l.end());
                c->fused = fused_named(shorts);
                Function fn;
                fn.params = {nullptr};
                fn.variadic = true;
                fn.call = &call_chain;
                fn.emit = &emit_chain;
                // Must be taken before c is moved into chains, as c is null afterwards.
                fn.data = c.get();
                chains.push_back(std::move(c));
                v.emplace_back(chain_name(names), fn);
            }
        }
        return v;
    }();
    return fns;
}

}  // namespace gotemplate::html
