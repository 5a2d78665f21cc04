// tmpl/literal.cpp: the values of literals as the template language reads
// them: quoted strings and characters with Go's escapes, and numbers, split
// by the grammar of Go's literals and converted by std::from_chars, with the
// readings (int, uint, float, complex) a literal admits.
#include "tmpl/literal.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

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

// A number's text as the grammar of Go's literals splits it: sign, base
// prefix, mantissa digits (with the point kept, separators dropped) and
// decimal exponent.
struct Spelling {
    bool sign = false;          // a '+' or '-' was written
    bool negative = false;
    int radix = 10;             // of the mantissa: 16, 8 or 2 after a prefix
    bool prefixed = false;
    bool leading_zero = false;  // unprefixed, "0" and more digits: octal as an integer
    bool point = false;
    bool exponent = false;
    std::string mantissa;
    std::string exp;            // optional sign, then digits
};

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// Appends the run of digits (of radix) and separators starting at s[i] to
// out; a '_' must stand between two digits, or right after a base prefix
// (`after_prefix`). Returns the number of digits, or -1 when a separator
// is misplaced.
int digit_run(std::string_view s, std::size_t& i, int radix, bool after_prefix, std::string& out) {
    int digits = 0;
    bool may_separate = after_prefix;
    bool separated = false;
    for (; i < s.size(); ++i) {
        if (s[i] == '_') {
            if (!may_separate) return -1;
            may_separate = false;
            separated = true;
        } else if (digit_value(s[i]) < radix) {
            out += s[i];
            ++digits;
            may_separate = true;
            separated = false;
        } else {
            break;
        }
    }
    return separated ? -1 : digits;
}

// Splits `s`; false when it breaks the grammar.
bool spell(std::string_view s, Spelling& sp) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        sp.sign = true;
        sp.negative = s[i] == '-';
        ++i;
    }
    if (s.size() - i > 2 && s[i] == '0') {
        switch (s[i + 1] | 0x20) {
            case 'x': sp.radix = 16; break;
            case 'o': sp.radix = 8; break;
            case 'b': sp.radix = 2; break;
            default: break;
        }
        sp.prefixed = sp.radix != 10;
        if (sp.prefixed) i += 2;
    }
    sp.leading_zero = !sp.prefixed && s.size() - i > 1 && s[i] == '0';
    int whole = digit_run(s, i, sp.radix, sp.prefixed, sp.mantissa);
    if (whole < 0) return false;
    int fraction = 0;
    if (i < s.size() && s[i] == '.') {
        sp.point = true;
        sp.mantissa += '.';
        ++i;
        fraction = digit_run(s, i, sp.radix, false, sp.mantissa);
        if (fraction < 0) return false;
    }
    if (whole + fraction == 0) return false;
    const char letter = sp.radix == 16 ? 'p' : sp.radix == 10 ? 'e' : 0;
    if (letter && i < s.size() && (s[i] | 0x20) == letter) {
        sp.exponent = true;
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) sp.exp += s[i++];
        if (digit_run(s, i, 10, false, sp.exp) <= 0) return false;
    }
    return i == s.size();
}

// The integer value of an integer-shaped spelling, as a magnitude; false
// when a digit is outside the base or the value exceeds 64 bits.
bool integer_magnitude(const Spelling& sp, std::uint64_t& mag) {
    const int base = sp.prefixed ? sp.radix : sp.leading_zero ? 8 : 10;
    const char* first = sp.mantissa.data();
    const char* last = first + sp.mantissa.size();
    auto [end, ec] = std::from_chars(first, last, mag, base);
    return ec == std::errc() && end == last;
}

enum class FloatRead { Ok, Syntax, Range };

// The float value of a spelling as Go's float syntax reads it: decimal, or
// hexadecimal with its binary exponent; octal and binary prefixes have no
// float form. A value too small for a double is a signed zero; one too
// large is Range.
FloatRead float_value(const Spelling& sp, double& out) {
    std::chars_format format = std::chars_format::general;
    char letter = 'e';
    if (sp.radix == 16) {
        if (!sp.exponent) return FloatRead::Syntax;
        format = std::chars_format::hex;
        letter = 'p';
    } else if (sp.radix != 10) {
        return FloatRead::Syntax;
    }
    std::string text = sp.mantissa;
    if (sp.exponent) {
        text += letter;
        text += sp.exp;
    }
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, format);
    if (end != text.data() + text.size()) return FloatRead::Syntax;
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small: which one, from where the leading digit
        // stands against the point, shifted by the exponent.
        std::size_t point = sp.mantissa.find('.');
        if (point == std::string::npos) point = sp.mantissa.size();
        std::size_t lead = sp.mantissa.find_first_not_of("0.");
        // The exponent is capped far beyond any double's range, so the sum
        // cannot overflow.
        long shift = 0;
        for (char c : sp.exp)
            if (c >= '0' && c <= '9' && shift < 100000000) shift = shift * 10 + (c - '0');
        if (!sp.exp.empty() && sp.exp[0] == '-') shift = -shift;
        long place = static_cast<long>(point) - static_cast<long>(lead) + shift / (sp.radix == 16 ? 4 : 1);
        if (place > 0) return FloatRead::Range;
        v = 0;
    } else if (ec != std::errc()) {
        return FloatRead::Syntax;
    }
    out = sp.negative ? -v : v;
    return FloatRead::Ok;
}

// Sets the integer readings of a float whose value is whole.
void whole_readings(double f, Number& n) {
    if (f != std::trunc(f)) return;
    if (f >= -0x1p63 && f < 0x1p63) {
        n.is_int = true;
        n.i = static_cast<std::int64_t>(f);
    }
    if (f >= 0 && f < 0x1p64) {
        n.is_uint = true;
        n.u = static_cast<std::uint64_t>(f);
    }
}

// One part of a complex literal as Go's scanning of complex values cuts
// it: an optional sign, then digits, '_', '.', a "0x" after a lone 0, hex
// letters in a hex part, and the exponent letter of the part's base with
// the sign that may follow it. Returns where the part ends.
std::size_t complex_part_end(std::string_view s, std::size_t i) {
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        ++i;
        // After a sign an 'i' opens the word "inf" and is taken alone.
        if (i < s.size() && s[i] == 'i') return i + 1;
    }
    const std::size_t start = i;
    bool hex = false;
    while (i < s.size()) {
        char c = s[i];
        char lower = static_cast<char>(c | 0x20);
        if ((c >= '0' && c <= '9') || c == '_' || c == '.') {
            ++i;
        } else if (lower == 'x' && i == start + 1 && s[start] == '0') {
            hex = true;
            ++i;
        } else if (hex && lower >= 'a' && lower <= 'f') {
            ++i;
        } else if (lower == (hex ? 'p' : 'e')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        } else {
            break;
        }
    }
    return i;
}

// The float of one complex part, with the texts Go's scanning gives.
bool complex_part(std::string_view part, double& v, std::string* why) {
    Spelling sp;
    FloatRead r = spell(part, sp) ? float_value(sp, v) : FloatRead::Syntax;
    if (r == FloatRead::Ok) return true;
    *why = "strconv.ParseFloat: parsing " + goquote::Quote(part) +
           (r == FloatRead::Range ? ": value out of range" : ": invalid syntax");
    return false;
}

// A literal ending in 'i': an imaginary number alone, or a real and an
// imaginary part joined by the sign that starts the second.
bool read_complex(std::string_view text, Number& n, std::string* why) {
    std::string_view body = text.substr(0, text.size() - 1);
    // A sign past the first byte that is not an exponent's starts the
    // imaginary part.
    std::size_t lead = !body.empty() && (body[0] == '+' || body[0] == '-') ? 1 : 0;
    const bool hex = body.size() > lead + 1 && body[lead] == '0' && (body[lead + 1] | 0x20) == 'x';
    bool two_parts = false;
    for (std::size_t k = 1; k < body.size() && !two_parts; ++k)
        two_parts = (body[k] == '+' || body[k] == '-') && (body[k - 1] | 0x20) != (hex ? 'p' : 'e');
    if (!two_parts) {
        Spelling sp;
        double im = 0;
        if (!spell(body, sp) || float_value(sp, im) != FloatRead::Ok) {
            *why = "illegal number syntax: " + goquote::Quote(text);
            return false;
        }
        n.im = im;
    } else {
        std::size_t real_end = complex_part_end(body, 0);
        std::size_t imag_end = complex_part_end(text, real_end);
        bool shaped = text[real_end] == '+' || text[real_end] == '-';
        shaped = shaped && imag_end > real_end + 1 && imag_end == body.size();
        if (!shaped) {
            *why = "syntax error scanning complex number";
            return false;
        }
        if (!complex_part(body.substr(0, real_end), n.re, why)) return false;
        if (!complex_part(body.substr(real_end), n.im, why)) return false;
    }
    n.is_complex = true;
    if (n.im == 0) {
        // A complex with no imaginary part also reads as its real part.
        n.is_float = true;
        n.f = n.re;
        if (n.re == std::trunc(n.re) && std::fabs(n.re) < 0x1p63) {
            n.is_int = true;
            n.i = static_cast<std::int64_t>(n.re);
            if (n.re >= 0) {
                n.is_uint = true;
                n.u = static_cast<std::uint64_t>(n.re);
            }
        }
    }
    return true;
}

}  // namespace

bool unquote_literal(std::string_view lit, std::string& out) { return unquote_string(lit, out); }

bool read_number(std::string_view text, bool is_char, Number& n, std::string* why) {
    if (is_char) {
        std::string_view body = text.substr(1, text.size() - 2);
        std::string tmp;
        std::size_t i = 0;
        char32_t r = 0;
        if (!read_quoted_char(body, i, '\'', tmp, &r)) { *why = "invalid syntax"; return false; }
        if (i != body.size()) { *why = "malformed character constant: " + std::string(text); return false; }
        n.is_char = n.is_int = n.is_uint = n.is_float = true;
        n.i = r;
        n.u = r;
        n.f = r;
        return true;
    }
    if (!text.empty() && text.back() == 'i') return read_complex(text, n, why);
    Spelling sp;
    if (!spell(text, sp)) {
        *why = "illegal number syntax: " + goquote::Quote(text);
        return false;
    }
    const bool integer_shaped = !sp.point && !sp.exponent;
    std::uint64_t mag = 0;
    if (integer_shaped && integer_magnitude(sp, mag)) {
        // Unsigned only when written without a sign (or zero); signed when
        // the magnitude fits the sign.
        if (!sp.sign || mag == 0) {
            n.is_uint = true;
            n.u = mag;
        }
        if (mag <= (sp.negative ? 0x8000000000000000u : 0x7fffffffffffffffu)) {
            n.is_int = true;
            n.i = sp.negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
        }
    }
    if (n.is_int || n.is_uint) {
        n.is_float = true;
        n.f = n.is_int ? static_cast<double>(n.i) : static_cast<double>(n.u);
        return true;
    }
    double f = 0;
    if (float_value(sp, f) != FloatRead::Ok) {
        *why = "illegal number syntax: " + goquote::Quote(text);
        return false;
    }
    if (integer_shaped) {
        // Written as an integer, readable as a float: too large for 64 bits.
        *why = "integer overflow: " + goquote::Quote(text);
        return false;
    }
    n.is_float = true;
    n.float_form = true;
    n.f = f;
    whole_readings(f, n);
    return true;
}

}  // namespace tmpl
