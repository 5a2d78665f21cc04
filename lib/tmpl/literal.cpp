// tmpl/literal.cpp: the values of literals as the template language reads
// them — quoted strings and characters with Go's escapes, and numbers with
// Go's integer, float and complex syntax and its classification.
#include "tmpl/literal.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "goquote/quote.hpp"
#include "tmpl/utf8.hpp"

namespace tmpl {

namespace {

// Reads one character of a Go quoted literal at s[i] (quote: the
// delimiter). Appends it to out (bytes for \x and octal escapes, UTF-8
// otherwise); returns false on a bad escape. *rune gets the value.
bool read_quoted_char(std::string_view s, std::size_t& i, char quote, std::string& out, char32_t* rune) {
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == quote && quote == '\'') return false;
    if (c != '\\') {
        std::size_t len;
        char32_t r = decode_rune(s, i, len);
        out.append(s.substr(i, len));
        i += len;
        *rune = r;
        return true;
    }
    // A backslash as the last byte has nothing to escape. Past this test, i stands just after the
    // escape letter.
    if (++i >= s.size()) return false;
    c = s[i++];
    auto simple = [&](char v) { out += v; *rune = static_cast<unsigned char>(v); return true; };
    switch (c) {
        case 'a': return simple('\a');
        case 'b': return simple('\b');
        case 'f': return simple('\f');
        case 'n': return simple('\n');
        case 'r': return simple('\r');
        case 't': return simple('\t');
        case 'v': return simple('\v');
        case '\\': return simple('\\');
        // Only the delimiter in use may be escaped: \' is an error inside "..." and \" is one
        // inside '...'.
        case '\'':
        case '"':
            if (c != quote) return false;
            return simple(c);
        case 'x': case 'u': case 'U': {
            int n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
            if (i + n > s.size()) return false;
            std::uint32_t v = 0;
            for (int k = 0; k < n; ++k) {
                int h = goquote::HexDigitValue(s[i + k]);
                if (h < 0) return false;
                v = v * 16 + h;
            }
            i += n;
            if (c == 'x') {
                out += char(v);
                *rune = v;
                return true;
            }
            // Surrogate halves and values past the last Unicode code point have no valid UTF-8
            // form.
            if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
            append_rune(out, v);
            *rune = v;
            return true;
        }
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
            // The first octal digit is already in c, so two more are needed: for \101, v goes 1,
            // 8, 65, which is 'A'.
            if (i + 2 > s.size()) return false;
            std::uint32_t v = c - '0';
            for (int k = 0; k < 2; ++k) {
                char d = s[i + k];
                if (d < '0' || d > '7') return false;
                v = v * 8 + (d - '0');
            }
            // Three octal digits can reach 511, but the result must fit a byte: \377 is 255 and
            // passes, \400 is 256 and fails.
            if (v > 255) return false;
            i += 2;
            out += char(v);
            *rune = v;
            return true;
        }
        default: return false;
    }
}

// The literal must come with both delimiters, which are cut off by position. The first byte alone
// decides between raw and quoted reading.
bool unquote_string(std::string_view lit, std::string& out) {
    if (lit.size() >= 2 && lit.front() == '`') {
        out.clear();
        // Backslashes stay as they are in a raw string. Carriage returns are dropped, so CRLF and
        // LF line ends give the same value.
        for (char c : lit.substr(1, lit.size() - 2))
            if (c != '\r') out += c;
        return true;
    }
    std::string_view body = lit.substr(1, lit.size() - 2);
    std::size_t i = 0;
    char32_t r;
    while (i < body.size()) {
        // read_quoted_char lets a bare double quote through, so it has to be caught here.
        if (body[i] == '"') return false;
        if (!read_quoted_char(body, i, '"', out, &r)) return false;
    }
    return true;
}

// Go's integer syntax of strconv with base 0 (prefixes 0x 0o 0b and a bare
// leading 0 for octal; '_' only between digits or after a prefix).
bool parse_unsigned(std::string_view s, std::uint64_t* out) {
    if (s.empty()) return false;
    int base = 10;
    bool prefixed = false;
    std::size_t i = 0;
    // A lone "0" stays decimal. "017" skips one byte and reads 15 in octal; "0x1F" skips two and
    // reads 31.
    if (s[0] == '0' && s.size() > 1) {
        char p = s[1] | 0x20;
        if (p == 'x') { base = 16; i = 2; prefixed = true; }
        else if (p == 'o') { base = 8; i = 2; prefixed = true; }
        else if (p == 'b') { base = 2; i = 2; prefixed = true; }
        else { base = 8; i = 1; prefixed = true; }
    }
    bool any = i == 1;  // the leading 0 of octal counts as a digit
    // '_' must follow a digit or the prefix, and be followed by a digit.
    char prev = prefixed ? '_' : ' ';
    // The leading 0 stands as the previous digit, so "0_17" is accepted.
    if (i == 1) prev = '0';
    bool after_prefix = prefixed && i == 2;
    std::uint64_t v = 0;
    bool overflow = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') {
            // One '_' may follow a prefix: "0x_1" passes, but in "0x__1" the first '_' has cleared
            // after_prefix and the second fails.
            if (prev == '_' && !after_prefix) return false;
            if (prev == ' ') return false;
            prev = '_';
            after_prefix = false;
            continue;
        }
        after_prefix = false;
        int d = goquote::HexDigitValue(c);
        if (d < 0 || d >= base) return false;
        // Tested before the multiplication, which would wrap silently. In base 10 with v =
        // 1844674407370955161, digit 5 gives exactly UINT64_MAX, while digit 6 lowers the limit to
        // 1844674407370955160 and sets overflow.
        if (v > (UINT64_MAX - d) / base) overflow = true;
        v = v * base + d;
        any = true;
        prev = c;
    }
    // Refuses a bare prefix such as "0x", which has no digits, and a trailing separator as in
    // "1_".
    if (!any || prev == '_') return false;
    if (overflow) return false;
    *out = v;
    return true;
}

bool parse_signed(std::string_view s, std::int64_t* out) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) { neg = s[0] == '-'; s.remove_prefix(1); }
    std::uint64_t u;
    if (!parse_unsigned(s, &u)) return false;
    if (neg) {
        // Only a negative number may have the magnitude 2^63. Negating in unsigned arithmetic
        // avoids signed overflow, so "-9223372036854775808" gives INT64_MIN.
        if (u > std::uint64_t(INT64_MAX) + 1) return false;
        *out = static_cast<std::int64_t>(0 - u);
    } else {
        if (u > std::uint64_t(INT64_MAX)) return false;
        *out = static_cast<std::int64_t>(u);
    }
    return true;
}

// Go's float syntax (decimal or hex with a 'p' exponent, '_' between
// digits); false when malformed or out of range.
bool parse_float(std::string_view s, double* out) {
    // Collects the number without its underscores, which strtod does not accept: "1_000.5" becomes
    // "1000.5".
    std::string clean;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    bool hex = s.size() > i + 1 && s[i] == '0' && (s[i + 1] | 0x20) == 'x';
    bool underscores = false;
    if (hex) { clean += "0x"; i += 2; }
    std::string_view rest = s.substr(i);
    // Validate: digits [. digits] [exp [sign] digits], '_' only between
    // digits (or right after a hex prefix).
    bool digits = false, frac_dot = false, exp = false;
    char prev = hex ? '_' : ' ';
    bool after_prefix = hex;
    for (std::size_t k = 0; k < rest.size(); ++k) {
        char c = rest[k];
        if (c == '_') {
            if (!(std::isxdigit(static_cast<unsigned char>(prev)) || (after_prefix && k == 0))) return false;
            if (!hex && !std::isdigit(static_cast<unsigned char>(prev))) return false;
            underscores = true;
            prev = '_';
            continue;
        }
        // A separator between digits needs one on each side: "1_.5" fails here, "1._5" in the
        // tests above.
        if (prev == '_' && !(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
            return false;
        if (!exp && (hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c)))) {
            digits = true;
        } else if (c == '.' && !frac_dot && !exp) {
            frac_dot = true;
        } else if (!exp && ((hex && (c | 0x20) == 'p') || (!hex && (c | 0x20) == 'e'))) {
            if (!digits) return false;
            exp = true;
            clean += c;
            if (k + 1 < rest.size() && (rest[k + 1] == '+' || rest[k + 1] == '-')) clean += rest[++k];
            std::size_t start = k + 1;
            // "1e" and "1e+" end before any exponent digit.
            if (start >= rest.size()) return false;
            // The exponent is decimal even after a hex mantissa. This loop reads to the end of
            // rest, so the outer loop has nothing left to do.
            for (std::size_t m = start; m < rest.size(); ++m) {
                char d = rest[m];
                if (d == '_') {
                    if (m == start || rest[m - 1] == '_' || m + 1 == rest.size()) return false;
                    underscores = true;
                    continue;
                }
                if (!std::isdigit(static_cast<unsigned char>(d))) return false;
                clean += d;
            }
            k = rest.size();
            prev = '0';
            break;
        } else if (exp && std::isdigit(static_cast<unsigned char>(c))) {
        } else {
            return false;
        }
        clean += c;
        prev = c;
        after_prefix = false;
    }
    if (prev == '_') return false;
    if (!digits) return false;
    // A hex mantissa needs a 'p' exponent: "0x1.8" is refused, "0x1.8p1" is 3.
    if (hex && !exp) return false;
    if (underscores && !hex && false) return false;
    char* end = nullptr;
    double v = std::strtod(clean.c_str(), &end);
    if (end != clean.c_str() + clean.size()) return false;
    // strtod returns infinity on overflow, so "1e309" is refused. Underflow is not an error here.
    if (std::isinf(v)) return false;
    *out = v;
    return true;
}

}  // namespace

bool unquote_literal(std::string_view lit, std::string& out) { return unquote_string(lit, out); }

// Classifies a number literal as Go's parser does; false with *why set.
bool read_number(std::string_view text, bool is_char, Number& n, std::string* why) {
    if (is_char) {
        std::string_view body = text.substr(1, text.size() - 2);
        std::string tmp;
        std::size_t i = 0;
        char32_t r = 0;
        if (!read_quoted_char(body, i, '\'', tmp, &r)) { *why = "invalid syntax"; return false; }
        // 'ab' leaves i at 1 with two bytes in the body. An empty body has already failed above as
        // "invalid syntax".
        if (i != body.size()) { *why = "malformed character constant: " + std::string(text); return false; }
        n.is_char = n.is_int = n.is_uint = n.is_float = true;
        n.i = r;
        n.u = r;
        n.f = r;
        return true;
    }
    if (!text.empty() && text.back() == 'i') {
        // Complex: [real][+-]imag i, both parts decimal floats.
        std::string_view body = text.substr(0, text.size() - 1);
        std::size_t split = std::string_view::npos;
        // Searches from the right for the sign that starts the imaginary part, passing over
        // exponent signs: "1e+2-3i" splits into 1e+2 and -3. Index 0 is not examined, so "-3i" has
        // no split and is purely imaginary.
        for (std::size_t k = body.size(); k-- > 1;)
            if ((body[k] == '+' || body[k] == '-') && (body[k - 1] | 0x20) != 'e') { split = k; break; }
        double re = 0, im = 0;
        bool ok;
        auto decimal = [](std::string_view s, double* v) {
            std::string_view u = s;
            if (!u.empty() && (u[0] == '+' || u[0] == '-')) u.remove_prefix(1);
            // parse_float would accept a hex float, so prefixes are refused first to keep both
            // parts decimal.
            if (u.size() > 1 && u[0] == '0' && ((u[1] | 0x20) == 'x' || (u[1] | 0x20) == 'o' || (u[1] | 0x20) == 'b'))
                return false;
            return parse_float(s, v);
        };
        if (split == std::string_view::npos) ok = decimal(body, &im);
        else ok = decimal(body.substr(0, split), &re) && decimal(body.substr(split), &im);
        if (!ok) { *why = "illegal number syntax: " + goquote::Quote(text); return false; }
        n.is_complex = true;
        n.re = re;
        n.im = im;
        if (im == 0) {
            // A complex with no imaginary part also reads as its real part.
            n.is_float = true;
            n.f = re;
            // The limit is 2^63. Converting a double outside the int64 range is undefined, so
            // larger values get no integer reading.
            if (re == std::trunc(re) && std::fabs(re) < 9.2233720368547758e18) { n.is_int = true; n.i = std::int64_t(re); }
            if (n.is_int && re >= 0) { n.is_uint = true; n.u = std::uint64_t(re); }
        }
        return true;
    }
    std::uint64_t u;
    std::int64_t i;
    // The two integer readings are tried independently: "5" has both, "-5" only the signed one,
    // and "18446744073709551615" only the unsigned one.
    if (parse_unsigned(text, &u)) { n.is_uint = true; n.u = u; }
    if (parse_signed(text, &i)) {
        n.is_int = true;
        n.i = i;
        // parse_unsigned takes no sign, so "-0" and "+0" get their unsigned reading here.
        if (i == 0) { n.is_uint = true; n.u = 0; }
    }
    if (n.is_int) { n.is_float = true; n.f = double(n.i); }
    else if (n.is_uint) { n.is_float = true; n.f = double(n.u); }
    else {
        double f;
        if (parse_float(text, &f)) {
            // Plain digits that failed as integers but parse as a float are reported as overflow,
            // for example "18446744073709551616".
            if (text.find_first_of(".eEpP") == std::string_view::npos ||
                (text.size() > 1 && text.find("0x") != std::string_view::npos && text.find_first_of("pP") == std::string_view::npos)) {
                *why = "integer overflow: " + goquote::Quote(text);
                return false;
            }
            n.is_float = true;
            n.f = f;
            // A whole float also reads as an integer where it fits: "1e3" gets all three forms,
            // "-1e3" no unsigned one, and "1e19" no signed one.
            if (f == std::trunc(f)) {
                if (f >= -9.2233720368547758e18 && f < 9.2233720368547758e18) { n.is_int = true; n.i = std::int64_t(f); }
                if (f >= 0 && f < 1.8446744073709552e19) { n.is_uint = true; n.u = std::uint64_t(f); }
            }
        } else {
            *why = "illegal number syntax: " + goquote::Quote(text);
            return false;
        }
    }
    // Written as a float: a '.', or an exponent that is not a hex digit.
    bool hex = text.find("0x") != std::string_view::npos || text.find("0X") != std::string_view::npos;
    // 'e' is a digit in hex, so "0x1e" is the integer 30, while "1e3" has float form although it
    // also reads as an integer.
    n.float_form = hex ? text.find_first_of("pP") != std::string_view::npos
                       : text.find_first_of(".eE") != std::string_view::npos;
    return true;
}

}  // namespace tmpl
