// Text and number helpers with Go's rules (UTF-8, quoting, number syntax).
#include <charconv>
#include <cmath>
#include <cstring>

#include "gotemplate/detail.hpp"
#include "goquote/quote.hpp"

namespace gotemplate::detail {

// Converts between bytes, runes, literals and numbers, and escapes text for HTML, JavaScript and
// URL queries. Decoding a rune needs i < s.size() and turns a malformed sequence into U+FFFD of
// width 1; unquoting and js_escape step through text with that width. Both unquote functions share
// unquote_one, and both integer parsers check underscores and then share parse_uint_impl. The
// functions keep no state between calls, and the append and escape functions add to out without
// clearing it.
char32_t decode_rune(std::string_view s, std::size_t i, int* width) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { *width = 1; return c; }
    // Only one byte is consumed on bad input, so decoding resumes at the very next byte and cannot
    // skip a valid character.
    auto bad = [&] { *width = 1; return char32_t(0xFFFD); };
    std::size_t left = s.size() - i;
    // The length test comes first, so a sequence cut off by the end of s is rejected without
    // reading past it.
    auto cont = [&](std::size_t k) {
        return k < left && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    // Lead bytes C0 and C1 are left out because they could only encode ASCII in overlong form.
    // Example: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
    if (c >= 0xC2 && c <= 0xDF) {
        if (!cont(1)) return bad();
        *width = 2;
        return char32_t((c & 0x1F) << 6 | (s[i + 1] & 0x3F));
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return bad();
        auto c1 = static_cast<unsigned char>(s[i + 1]);
        // After E0, a second byte below A0 would be an overlong form of a rune under 0x800; after
        // ED, one above 9F would give a surrogate (D800 to DFFF).
        if (c == 0xE0 && c1 < 0xA0) return bad();
        if (c == 0xED && c1 > 0x9F) return bad();
        *width = 3;
        return char32_t((c & 0x0F) << 12 | (c1 & 0x3F) << 6 | (s[i + 2] & 0x3F));
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return bad();
        auto c1 = static_cast<unsigned char>(s[i + 1]);
        // After F0, a second byte below 90 would encode a rune under 0x10000; after F4, one above
        // 8F would exceed 0x10FFFF.
        if (c == 0xF0 && c1 < 0x90) return bad();
        if (c == 0xF4 && c1 > 0x8F) return bad();
        *width = 4;
        return char32_t((c & 0x07) << 18 | (c1 & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 |
                        (s[i + 3] & 0x3F));
    }
    return bad();
}

void append_rune(std::string& out, char32_t r) {
    // Surrogates and values past the Unicode range have no valid UTF-8 form, so U+FFFD is written
    // instead.
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
    if (r < 0x80) out += char(r);
    else if (r < 0x800) { out += char(0xC0 | (r >> 6)); out += char(0x80 | (r & 0x3F)); }
    else if (r < 0x10000) {
        // Example: U+20AC becomes E2 82 AC, carrying its top 4, middle 6 and low 6 bits.
        out += char(0xE0 | (r >> 12)); out += char(0x80 | ((r >> 6) & 0x3F)); out += char(0x80 | (r & 0x3F));
    } else {
        out += char(0xF0 | (r >> 18)); out += char(0x80 | ((r >> 12) & 0x3F));
        out += char(0x80 | ((r >> 6) & 0x3F)); out += char(0x80 | (r & 0x3F));
    }
}

bool is_print(char32_t r) { return goquote::IsPrint(r); }

// Works by exclusion, not by a Unicode table: from U+00C0 up, a rune counts as a letter unless a
// range below rejects it.
bool is_letter(char32_t r) {
    if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
    if (r == 0xAA || r == 0xB5 || r == 0xBA) return true;
    if (r < 0xC0) return false;
    if (r == 0xD7 || r == 0xF7) return false;
    if (r >= 0x2000 && r <= 0x2BFF) return false;  // punctuation, symbols, arrows
    if (r >= 0x3000 && r <= 0x303F) return false;
    if (r >= 0xFF00 && r <= 0xFF20) return false;
    // U+FFFD is rejected, so a malformed byte that went through decode_rune is not taken for a
    // letter.
    if (r == 0xFFFD || r > 0x10FFFF) return false;
    return true;
}

bool is_digit(char32_t r) {
    if (r < 0x80) return r >= '0' && r <= '9';
    return (r >= 0x660 && r <= 0x669) || (r >= 0x6F0 && r <= 0x6F9) || (r >= 0x966 && r <= 0x96F) ||
           (r >= 0xFF10 && r <= 0xFF19);
}

bool is_unicode_space(char32_t r) {
    switch (r) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
    }
    return r >= 0x2000 && r <= 0x200A;
}

std::string quote(std::string_view s, int max_runes, bool ascii) {
    return goquote::Quote(s, max_runes, ascii);
}

// Gives -1 for a character that is no hex digit; callers with a smaller base must also compare the
// result with that base.
static int unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One character of a quoted literal; multibyte tells whether r must be
// written as UTF-8 (else as the single byte r).
static bool unquote_one(std::string_view s, char q, char32_t& r, bool& multibyte,
                        std::string_view& tail) {
    if (s.empty()) return false;
    auto c = static_cast<unsigned char>(s[0]);
    // An unescaped delimiter inside the body is an error. With any other q, both quote characters
    // pass as ordinary text.
    if (c == static_cast<unsigned char>(q) && (q == '\'' || q == '"')) return false;
    // A malformed byte comes back as U+FFFD with multibyte set, so unquote writes three bytes for
    // it.
    if (c >= 0x80) {
        int w;
        r = decode_rune(s, 0, &w);
        multibyte = true;
        tail = s.substr(w);
        return true;
    }
    if (c != '\\') { r = c; multibyte = false; tail = s.substr(1); return true; }
    if (s.size() <= 1) return false;
    char e = s[1];
    // Skips the backslash and the escape letter; for an octal escape that letter is already the
    // first digit.
    s = s.substr(2);
    multibyte = false;
    switch (e) {
        case 'a': r = '\a'; break;
        case 'b': r = '\b'; break;
        case 'f': r = '\f'; break;
        case 'n': r = '\n'; break;
        case 'r': r = '\r'; break;
        case 't': r = '\t'; break;
        case 'v': r = '\v'; break;
        case 'x': case 'u': case 'U': {
            // The digit count is exact: a shorter escape fails, and further digits are ordinary
            // text. Eight digits just fill the 32 bits of v.
            std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            if (s.size() < n) return false;
            char32_t v = 0;
            for (std::size_t k = 0; k < n; ++k) {
                int h = unhex(s[k]);
                if (h < 0) return false;
                v = v << 4 | char32_t(h);
            }
            s = s.substr(n);
            if (e == 'x') { r = v; break; }
            if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
            r = v;
            multibyte = true;
            break;
        }
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
            // Exactly three octal digits are needed. Example: \101 runs 1, 8, 65, which is 'A';
            // \377 is the largest accepted, since \400 would be 256.
            char32_t v = char32_t(e - '0');
            if (s.size() < 2) return false;
            for (int k = 0; k < 2; ++k) {
                if (s[k] < '0' || s[k] > '7') return false;
                v = v * 8 + char32_t(s[k] - '0');
            }
            if (v > 255) return false;
            s = s.substr(2);
            r = v;
            break;
        }
        case '\\': r = '\\'; break;
        // Only the delimiter in use may be escaped, so \' fails inside double quotes.
        case '\'': case '"':
            if (e != q) return false;
            r = char32_t(e);
            break;
        default: return false;
    }
    tail = s;
    return true;
}

bool unquote_char(std::string_view s, char q, char32_t& r, std::string_view& tail) {
    bool mb;
    return unquote_one(s, q, r, mb, tail);
}

// out is cleared at once and filled as decoding proceeds, so after a failure it may hold a partial
// result.
bool unquote(std::string_view s, std::string& out) {
    out.clear();
    // Without this check a lone quote character would count as both its opening and its closing
    // delimiter.
    if (s.size() < 2) return false;
    char q = s[0];
    if (q != s.back()) return false;
    std::string_view in = s.substr(1, s.size() - 2);
    // Raw strings have no escapes; carriage returns are dropped, so CRLF and LF sources give the
    // same value.
    if (q == '`') {
        if (in.find('`') != std::string_view::npos) return false;
        for (char c : in) if (c != '\r') out += c;
        return true;
    }
    if (q != '"' && q != '\'') return false;
    if (in.find('\n') != std::string_view::npos) return false;
    if (q == '\'') {
        char32_t r; std::string_view tail; bool mb;
        // A character literal must hold exactly one character: an empty body fails in unquote_one,
        // and leftover text fails on tail.
        if (!unquote_one(in, q, r, mb, tail) || !tail.empty()) return false;
        if (mb) append_rune(out, r); else out += char(r);
        return true;
    }
    // Each successful call consumes at least one byte, so the loop ends.
    while (!in.empty()) {
        char32_t r; std::string_view tail; bool mb;
        if (!unquote_one(in, q, r, mb, tail)) return false;
        if (mb) append_rune(out, r); else out += char(r);
        in = tail;
    }
    return true;
}

std::string sharp_u(char32_t r) {
    char buf[16];
    // Four digits are a minimum, not a limit: U+0041 is padded, and U+1F600 takes five.
    std::snprintf(buf, sizeof buf, "U+%04X", unsigned(r));
    std::string s = buf;
    if (is_print(r)) {
        s += " '";
        append_rune(s, r);
        s += "'";
    }
    return s;
}

// Go's underscoreOK: underscores only between digits or after a base prefix.
static bool underscore_ok(std::string_view s) {
    // saw remembers the previous character's kind: '^' for the start, '0' for a digit or base
    // prefix, '_' for an underscore, '!' for anything else.
    char saw = '^';
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s = s.substr(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0') {
        char c = char(s[1] | 0x20);
        // The prefix counts as a digit, so 0x_1F passes. Hex letters count as digits only after
        // 0x, so in 1_e5 the e follows an underscore and fails.
        if (c == 'x' || c == 'o' || c == 'b') { i = 2; saw = '0'; hex = c == 'x'; }
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && unhex(c) >= 0)) { saw = '0'; continue; }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    // Catches a trailing underscore, as in 1_.
    return saw != '_';
}

static bool parse_uint_impl(std::string_view s, std::uint64_t& out, bool* range_error) {
    if (range_error) *range_error = false;
    if (s.empty()) return false;
    int base = 10;
    bool prefixed = false;
    // A lone 0 stays decimal. Otherwise a leading zero without a letter means octal: 0755 gives
    // 493.
    if (s[0] == '0' && s.size() > 1) {
        char c = char(s[1] | 0x20);
        if (c == 'x') { base = 16; s = s.substr(2); prefixed = true; }
        else if (c == 'b') { base = 2; s = s.substr(2); prefixed = true; }
        else if (c == 'o') { base = 8; s = s.substr(2); prefixed = true; }
        else { base = 8; s = s.substr(1); prefixed = true; }
    }
    (void)prefixed;
    std::uint64_t v = 0;
    bool any = false, overflow = false;
    for (char c : s) {
        // Underscores are simply skipped here; callers must have checked their placement with
        // underscore_ok.
        if (c == '_') continue;
        int d = unhex(c);
        if (d < 0 || d >= base) return false;
        any = true;
        // Dividing first detects overflow before it can wrap. With v = 1844674407370955161 in base
        // 10, a next digit 5 still fits and 6 does not. The loop goes on after an overflow, so a
        // later bad digit is reported as a syntax failure, not as a range error.
        if (v > (UINT64_MAX - std::uint64_t(d)) / std::uint64_t(base)) overflow = true;
        else v = v * std::uint64_t(base) + std::uint64_t(d);
    }
    if (!any && base != 8) return false;
    if (overflow) { if (range_error) *range_error = true; return false; }
    out = v;
    return true;
}

bool parse_uint(std::string_view s, std::uint64_t& out, bool* range_error) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return false;
    if (s.find('_') != std::string_view::npos && !underscore_ok(s)) return false;
    return parse_uint_impl(s, out, range_error);
}

bool parse_int(std::string_view s, std::int64_t& out, bool* range_error) {
    if (range_error) *range_error = false;
    bool neg = false;
    std::string_view body = s;
    // Only one sign is removed; a second one reaches parse_uint_impl and fails there as a
    // non-digit.
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) { neg = body[0] == '-'; body = body.substr(1); }
    if (s.find('_') != std::string_view::npos && !underscore_ok(s)) return false;
    std::uint64_t u;
    bool re = false;
    if (!parse_uint_impl(body, u, &re)) { if (range_error) *range_error = re; return false; }
    if (!neg && u > std::uint64_t(INT64_MAX)) { if (range_error) *range_error = true; return false; }
    // The negative side reaches one further than the positive: -9223372036854775808 fits, while
    // 9223372036854775808 does not.
    if (neg && u > std::uint64_t(INT64_MAX) + 1) { if (range_error) *range_error = true; return false; }
    // Negating while unsigned avoids signed overflow for the smallest value, whose magnitude 2^63
    // has no positive int64 form.
    out = neg ? std::int64_t(0 - u) : std::int64_t(u);
    return true;
}

bool parse_float(std::string_view s, double& out) {
    if (s.empty()) return false;
    if (s.find('_') != std::string_view::npos && !underscore_ok(s)) return false;
    std::string t;
    for (char c : s) if (c != '_') t += c;
    std::string_view v = t;
    bool neg = false;
    // The sign is taken off because from_chars does not accept a leading plus; it is applied again
    // at the end.
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) { neg = v[0] == '-'; v = v.substr(1); }
    // Go accepts "inf", "infinity", "nan" in any case.
    std::string low;
    for (char c : v) low += char(std::tolower(static_cast<unsigned char>(c)));
    if (low == "inf" || low == "infinity") { out = neg ? -INFINITY : INFINITY; return true; }
    if (low == "nan") { out = NAN; return true; }
    if (v.empty()) return false;
    if (v.size() > 2 && v[0] == '0' && (v[1] | 0x20) == 'x') {
        // Hexadecimal mantissa with a mandatory p exponent.
        if (low.find('p') == std::string::npos) return false;
        // from_chars expects hex digits without the 0x prefix, hence the offset of 2. Example:
        // 0x1.8p1 is 1.5 * 2 = 3.
        auto r = std::from_chars(v.data() + 2, v.data() + v.size(), out, std::chars_format::hex);
        if (r.ec != std::errc() || r.ptr != v.data() + v.size()) {
            if (r.ec == std::errc::result_out_of_range) { out = INFINITY; }
            else return false;
        }
        if (neg) out = -out;
        return true;
    }
    // Keeps out spellings that from_chars would accept by itself, such as nan(1).
    for (char c : v)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
              c == '+' || c == '-'))
            return false;
    auto r = std::from_chars(v.data(), v.data() + v.size(), out, std::chars_format::general);
    // The whole text must be used: 1.2.3 stops at the second point and fails.
    if (r.ptr != v.data() + v.size()) return false;
    // from_chars leaves out unchanged on a range error, so strtod supplies the value: 1e999 gives
    // infinity and 1e-999 gives 0.
    if (r.ec == std::errc::result_out_of_range) {
        // Go returns ±Inf or ±0 with a range error; our callers only need the value.
        out = std::strtod(std::string(v).c_str(), nullptr);
    } else if (r.ec != std::errc()) {
        return false;
    }
    if (neg) out = -out;
    return true;
}

void append_float_g(std::string& out, double d) {
    if (std::isnan(d)) { out += "NaN"; return; }
    if (std::isinf(d)) { out += d > 0 ? "+Inf" : "-Inf"; return; }
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double. The
    // rest only rearranges those digits.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, std::size_t(r.ptr - buf));
    // sci: [-]D[.DDD]e[+-]XX
    bool neg = sci[0] == '-';
    if (neg) sci = sci.substr(1);
    auto epos = sci.find('e');
    std::string digits;
    for (std::size_t i = 0; i < epos; ++i) if (sci[i] != '.') digits += sci[i];
    int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    // The sign goes out before the zero test, so negative zero prints as -0.
    if (neg) out += '-';
    if (d == 0) { out += '0'; return; }
    const int eprec = 6;  // shortest form: %e from exponent 6 on, as strconv
    // Exponent form covers values below 0.0001 and from 1000000 up: 1000000 prints as 1e+06 and
    // 0.00001 as 1e-05, with at least two exponent digits.
    if (exp < -4 || exp >= eprec) {
        out += digits[0];
        if (digits.size() > 1) { out += '.'; out.append(digits, 1); }
        out += 'e';
        out += exp < 0 ? '-' : '+';
        int ax = exp < 0 ? -exp : exp;
        if (ax < 10) out += '0';
        out += std::to_string(ax);
        return;
    }
    // Example: 0.0025 has digits 25 and exponent -3, so two zeros follow the point.
    if (exp < 0) {
        out += "0.";
        out.append(std::size_t(-exp - 1), '0');
        out += digits;
        return;
    }
    // All digits lie before the point: 1200 has digits 12 and exponent 3, so two zeros are
    // appended.
    if (int(digits.size()) <= exp + 1) {
        out += digits;
        out.append(std::size_t(exp + 1 - int(digits.size())), '0');
        return;
    }
    // The point falls inside the digits: 123.5 has digits 1235 and exponent 2, so three go before
    // it.
    out.append(digits, 0, std::size_t(exp + 1));
    out += '.';
    out.append(digits, std::size_t(exp + 1));
}

// One pass over the input, so the ampersands it inserts are not escaped again. Bytes of multibyte
// characters pass through unchanged.
void html_escape(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\0': out += "\xEF\xBF\xBD"; break;
            default: out += c;
        }
    }
}

void js_escape(std::string& out, std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            // i must advance before the switch, because its cases continue straight to the next
            // round.
            ++i;
            switch (c) {
                case '\\': out += "\\\\"; continue;
                case '\'': out += "\\'"; continue;
                case '"': out += "\\\""; continue;
                case '<': out += "\\u003C"; continue;
                case '>': out += "\\u003E"; continue;
                case '&': out += "\\u0026"; continue;
                case '=': out += "\\u003D"; continue;
            }
            if (c < ' ') {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04X", unsigned(c));
                out += buf;
            } else {
                out += char(c);
            }
            continue;
        }
        int w;
        char32_t r = decode_rune(s, i, &w);
        // Printable runes are copied as their original bytes, not encoded again from r.
        if (is_print(r)) {
            out.append(s.substr(i, std::size_t(w)));
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u%04X", unsigned(r));
            out += buf;
        }
        i += std::size_t(w);
    }
}

// Works byte by byte, so U+00E9 becomes %C3%A9. A space becomes +, which is why a literal plus
// must be written as %2B.
void query_escape(std::string& out, std::string_view s) {
    static const char* H = "0123456789ABCDEF";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%'; out += H[c >> 4]; out += H[c & 15];
        }
    }
}

}  // namespace gotemplate::detail
