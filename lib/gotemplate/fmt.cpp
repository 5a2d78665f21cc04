// Go's fmt over Values: print, println, printf and the default format (%v)
// that the executor prints values with. Verbs, flags, widths, precisions and
// the %!verb(...) texts follow Go's fmt package.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gotemplate/detail.hpp"
#include "gotemplate/fmt.hpp"

namespace gotemplate::detail {

namespace {

// State of one formatting directive, kept in Printer and read by the writing methods. fmt_sprintf
// resets it at each percent sign, and fmt_sprint and fmt_sprintln reset it for each argument.
// plus_v and sharp_v stand for %+v and %#v: the parser moves plus and sharp into them for the verb
// v, so number formatting below does not also see a plain plus or sharp.
struct Flags {
    // minus and zero exclude each other in the parser: a minus clears zero, and a zero after a
    // minus is ignored, so left-justified text is never filled with zeros.
    bool plus = false, minus = false, sharp = false, space = false, zero = false;
    bool plus_v = false, sharp_v = false;
    // wid and prec count only when their present flag is set. A precision of 0 that was given
    // differs from none given: it cuts a string to nothing, while no precision leaves it whole.
    bool wid_present = false, prec_present = false;
    int wid = 0, prec = 0;
};

// C's formatting of one double with a precision, of any length.
std::string cformat(const char* format, int prec, double v) {
    std::string out(64, '\0');
    int need = std::snprintf(out.data(), out.size(), format, prec, v);
    // snprintf returns the length without the terminating NUL, so a result of exactly 64
    // characters does not fit in 64 bytes either. 1e300 with two decimals needs 304 characters and
    // takes this second pass with 305 bytes.
    if (need >= int(out.size())) {
        out.assign(std::size_t(need) + 1, '\0');
        std::snprintf(out.data(), out.size(), format, prec, v);
    }
    // Drops the NUL and the unused tail, so the string's size is the text's length.
    out.resize(std::size_t(need));
    return out;
}

// Counts characters rather than bytes, because widths are measured in runes. The loop advances by
// the width decode_rune reports, so it needs that width to be at least 1, also for malformed
// bytes.
std::size_t rune_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        int w;
        decode_rune(s, i, &w);
        i += std::size_t(w);
        ++n;
    }
    return n;
}

// Formats one Value at a time by appending to the caller's string. print_arg is the entry: it
// deals with untyped values, %T and %p, then print_value picks a method by kind and calls itself
// for elements. The leaf methods end in pad, which applies the width. Methods that change f for a
// while put it back, since later elements of the same value still need it.
class Printer {
public:
    explicit Printer(std::string& out) : buf(out) {}
    std::string& buf;
    Flags f;

    void write_padding(int n) {
        // Callers pass width minus length without clamping. Text as wide as the field or wider
        // gets no padding and is never cut.
        if (n <= 0) return;
        buf.append(std::size_t(n), f.zero ? '0' : ' ');
    }
    // Fills with zeros when f.zero is set, so callers that must not get zeros, or have already
    // produced them, clear the flag around the call.
    void pad(std::string_view s) {
        if (!f.wid_present || f.wid == 0) { buf += s; return; }
        int width = f.wid - int(rune_count(s));
        if (!f.minus) { write_padding(width); buf += s; }
        else { buf += s; write_padding(width); }
    }
    void pad_string(std::string_view s) { pad(s); }

    std::string_view truncate(std::string_view s) {
        if (f.prec_present) {
            int n = f.prec;
            for (std::size_t i = 0; i < s.size();) {
                if (--n < 0) return s.substr(0, i);
                int w;
                decode_rune(s, i, &w);
                i += std::size_t(w);
            }
        }
        return s;
    }
    void fmt_s(std::string_view s) { pad(truncate(s)); }

    void fmt_bool(bool b, char32_t verb, const Value& v) {
        if (verb == 't' || verb == 'v') pad(b ? "true" : "false");
        else bad_verb(verb, v);
    }

    // Builds the text backwards, lowest digit first, then zeros, base prefix and sign, and
    // reverses it at the end. u carries the raw 64 bits; is_signed decides whether the top bit
    // means a negative number.
    void fmt_integer(std::uint64_t u, int base, bool is_signed, char32_t verb, bool upper) {
        bool negative = is_signed && std::int64_t(u) < 0;
        // Unsigned negation wraps, so the smallest int64 also gets its right magnitude,
        // 9223372036854775808, where negating it as a signed number would overflow.
        if (negative) u = 0 - u;
        int prec = 0;
        if (f.prec_present) {
            prec = f.prec;
            // An explicit precision of 0 with the value 0 prints no digit at all, just the field
            // width in spaces, so zero is turned off for the padding.
            if (prec == 0 && u == 0) {
                bool z = f.zero;
                f.zero = false;
                write_padding(f.wid);
                f.zero = z;
                return;
            }
        } else if (f.zero && f.wid_present) {
            // Zero padding is turned into a minimum digit count, so the zeros land between sign
            // and digits. -42 with %08d gives prec 8, less 1 for the sign: seven digits and a
            // minus, "-0000042".
            prec = f.wid;
            if (negative || f.plus || f.space) --prec;
        }
        std::string digits;
        const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        // A do-while, so the value 0 still yields one digit.
        do {
            digits += d[u % std::uint64_t(base)];
            u /= std::uint64_t(base);
        } while (u);
        while (int(digits.size()) < prec) digits += '0';
        if (f.sharp) {
            if (base == 2) digits += "b0";
            else if (base == 8) { if (digits.back() != '0') digits += '0'; }
            else if (base == 16) { digits += upper ? 'X' : 'x'; digits += '0'; }
        }
        if (verb == 'O') digits += "o0";
        if (negative) digits += '-';
        else if (f.plus) digits += '+';
        else if (f.space) digits += ' ';
        std::string s(digits.rbegin(), digits.rend());
        bool z = f.zero;
        // Zeros were already added as digits above. Padding with zeros here would put them in
        // front of the sign or prefix, so what is left of the width is filled with spaces.
        f.zero = false;
        pad(s);
        f.zero = z;
    }

    // Handles the integer verbs for numbers, and for addresses sent by fmt_pointer. i is what gets
    // formatted; v is passed along only so that bad_verb can name the type and value.
    void fmt_int_verb(const Value& v, std::int64_t i, char32_t verb, bool is_signed = true) {
        auto u = std::uint64_t(i);
        switch (verb) {
            case 'v': case 'd': fmt_integer(u, 10, is_signed, verb, false); return;
            case 'b': fmt_integer(u, 2, is_signed, verb, false); return;
            case 'o': case 'O': fmt_integer(u, 8, is_signed, verb, false); return;
            case 'x': fmt_integer(u, 16, is_signed, verb, false); return;
            case 'X': fmt_integer(u, 16, is_signed, verb, true); return;
            case 'c': {
                std::string s;
                // Numbers outside the Unicode range become U+FFFD before the narrowing cast, which
                // would otherwise turn a large number into some unrelated character.
                char32_t r = (i < 0 || i > 0x10FFFF) ? 0xFFFD : char32_t(i);
                append_rune(s, r);
                pad(s);
                return;
            }
            case 'q': {
                char32_t r = (i < 0 || i > 0x10FFFF) ? 0xFFFD : char32_t(i);
                std::string s;
                append_rune(s, r);
                std::string q = quote(s);
                // quote works with double quotes, so its outer pair is swapped for single ones.
                // The two quote characters are written out by hand because the escaping rule
                // flips: inside single quotes, the apostrophe needs a backslash and the double
                // quote does not.
                if (r == '\'') q = "'\\''";
                else if (r == '"') q = "'\"'";
                else q = "'" + q.substr(1, q.size() - 2) + "'";
                pad(q);
                return;
            }
            case 'U': {
                char b[32];
                std::snprintf(b, sizeof b, "U+%04llX", static_cast<unsigned long long>(u));
                std::string s = b;
                // With the sharp flag a printable character follows its code: 65 prints as U+0041
                // 'A'. The range test comes before the cast to char32_t.
                if (f.sharp && i >= 0 && i <= 0x10FFFF && is_print(char32_t(i))) {
                    s += " '";
                    append_rune(s, char32_t(i));
                    s += "'";
                }
                // Zeros in front of "U+" would make no sense, so the field is filled with spaces
                // even when zero is set.
                bool z = f.zero;
                f.zero = false;
                pad(s);
                f.zero = z;
                return;
            }
        }
        bad_verb(verb, v);
    }

    static void trim_g(std::string& digits) {
        while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    }

    // strconv.FormatFloat(v, verb, prec, 64) with a leading sign.
    std::string format_float(double v, char32_t verb, int prec) {
        std::string s;
        if (std::isnan(v)) return "NaN";
        if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
        char b[512];
        switch (verb) {
            case 'e': case 'E':
                if (prec >= 0) return cformat(verb == 'e' ? "%.*e" : "%.*E", prec, v);
                {
                    // shortest
                    std::string g;
                    append_float_g(g, v);
                    // re-express in %e form with the shortest digits
                    char b2[64];
                    int nd = 0;
                    for (char c : g) { if (c == 'e') break; if (c >= '0' && c <= '9') ++nd; }
                    std::snprintf(b2, sizeof b2, "%.*e", nd > 0 ? nd - 1 : 0, v);
                    s = b2;
                    if (verb == 'E') for (auto& c : s) if (c == 'e') c = 'E';
                    return s;
                }
                return b;
            case 'f': case 'F':
                if (prec < 0) {
                    std::string g;
                    // shortest digits in fixed notation
                    char b2[512];
                    for (int p = 0; p < 400; ++p) {
                        std::snprintf(b2, sizeof b2, "%.*f", p, v);
                        if (std::strtod(b2, nullptr) == v) break;
                    }
                    return b2;
                }
                return cformat("%.*f", prec, v);
            case 'g': case 'G': {
                if (prec < 0) {
                    append_float_g(s, v);
                    if (verb == 'G') for (auto& c : s) if (c == 'e') c = 'E';
                    return s;
                }
                if (prec == 0) prec = 1;
                if (prec > 400) prec = 400;  // past every double's exact digits
                // Rounds to prec significant digits by way of C's %e, then takes the text apart
                // into digits and exponent. The layout is chosen from the rounded value, so 9.99
                // at precision 2 is seen as 10 with exponent 1.
                std::snprintf(b, sizeof b, "%.*e", prec - 1, v);
                // digits and exponent
                std::string_view e(b);
                bool neg = e[0] == '-';
                if (neg) e = e.substr(1);
                auto ep = e.find('e');
                std::string digits;
                for (std::size_t i = 0; i < ep; ++i) if (e[i] != '.') digits += e[i];
                int exp = std::atoi(std::string(e.substr(ep + 1)).c_str());
                trim_g(digits);
                if (v == 0) { digits = "0"; exp = 0; }
                // dp is the position of the decimal point within digits: 1234.5 has digits 12345,
                // exp 3 and dp 4. It is zero or negative for numbers below 0.1.
                int nd = int(digits.size()), dp = exp + 1;
                int eprec = prec;
                // Lowers the limit for exponent form to the digits really there, but only if they
                // reach the decimal point. 100 at precision 10 has one digit and dp 3, so the
                // limit stays 10 and it prints as 100, not 1e+02.
                if (eprec > nd && nd >= dp) eprec = nd;
                if (neg) s += '-';
                // Exponent form for very small numbers or those beyond the limit. 1234.5 at
                // precision 3 rounds to 1.23e+03; exp 3 reaches the limit 3, so it stays in that
                // form.
                if (exp < -4 || exp >= eprec) {
                    s += digits[0];
                    if (nd > 1) { s += '.'; s.append(digits, 1); }
                    s += verb == 'G' ? 'E' : 'e';
                    s += exp < 0 ? '-' : '+';
                    int ax = exp < 0 ? -exp : exp;
                    if (ax < 10) s += '0';
                    s += std::to_string(ax);
                    return s;
                }
                // Trailing zeros are not printed: when the precision reaches past the point, just
                // the digits left after trimming count. 1234.5 at precision 10 gives p2 5 and one
                // decimal.
                int p2 = prec > dp ? nd : prec;
                int decimals = std::max(p2 - dp, 0);
                // fixed with `decimals` digits after the point
                if (dp <= 0) {
                    s += "0";
                    if (decimals > 0) {
                        s += '.';
                        // Zeros between the point and the first digit. 0.00123 at precision 5 has
                        // digits 123 and dp -2, so two zeros and then 123 make the five decimals.
                        std::string frac(std::size_t(-dp), '0');
                        frac += digits;
                        frac.resize(std::size_t(decimals), '0');
                        s += frac;
                    }
                } else {
                    std::string ip = digits.substr(0, std::min<std::size_t>(std::size_t(dp), digits.size()));
                    // Fills the integer part up to the decimal point when digits are fewer than
                    // dp: digit 1 with dp 3 becomes 100.
                    ip.resize(std::size_t(dp), '0');
                    s += ip;
                    if (decimals > 0) {
                        s += '.';
                        std::string frac = std::size_t(dp) < digits.size() ? digits.substr(std::size_t(dp)) : "";
                        frac.resize(std::size_t(decimals), '0');
                        s += frac;
                    }
                }
                return s;
            }
            case 'x': case 'X': case 'b': {
                if (prec >= 0) std::snprintf(b, sizeof b, verb == 'X' ? "%.*A" : "%.*a", prec, v);
                else std::snprintf(b, sizeof b, verb == 'X' ? "%A" : "%a", v);
                // Go writes at least two exponent digits.
                s = b;
                auto pp = s.find_first_of("pP");
                // Three characters from the p to the end mean a sign and one digit. The zero goes
                // in after the sign, turning 0x1p+0 into 0x1p+00.
                if (pp != std::string::npos && pp + 2 < s.size() + 1 && s.size() - pp == 3) s.insert(pp + 2, "0");
                return s;
            }
        }
        return s;
    }

    // Turns format_float's text into the final field. prec is the verb's default, replaced by a
    // precision from the format if there is one.
    void fmt_float_raw(double v, char32_t verb, int prec) {
        if (f.prec_present) prec = f.prec;
        std::string num = format_float(v, verb, prec);
        // Gives every number a sign character, so the tests below can rely on num[0] being the
        // sign and num[1] the first character of the number. An unwanted plus is dropped at the
        // end.
        if (num[0] != '-' && num[0] != '+') num = "+" + num;
        if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
        if (num[1] == 'I' || num[1] == 'N') {
            // Infinity and NaN take spaces even under the zero flag. NaN loses the added plus
            // unless a sign or space was asked for; +Inf keeps it.
            bool z = f.zero;
            f.zero = false;
            if (num[1] == 'N' && !f.space && !f.plus) num = num.substr(1);
            pad(num);
            f.zero = z;
            return;
        }
        if (f.sharp && verb != 'b') {
            // A decimal point always, and for %g the trailing zeros up to
            // the precision (6 when none is given), as Go's fmt.
            int digits = 0;
            if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') digits = prec < 0 ? 6 : prec;
            std::string tail;
            bool has_dot = false, nonzero = false;
            // Splits off the exponent as tail and takes one from digits for each significant
            // digit, leading zeros not counted. What remains is the number of zeros to append: 1.5
            // under %#g starts at 6, uses 2 and becomes 1.50000.
            for (std::size_t i = 1; i < num.size(); ++i) {
                char c = num[i];
                if (c == '.') { has_dot = true; continue; }
                if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
                    tail = num.substr(i);
                    num.resize(i);
                    break;
                }
                if (c != '0') nonzero = true;
                if (nonzero) --digits;
            }
            if (!has_dot) {
                // A plain 0 has no significant digit for the loop to count, yet its zero is one of
                // those wanted: %#g gives 0.00000, with five zeros added.
                if (num.size() == 2 && num[1] == '0') --digits;
                num += '.';
            }
            while (digits-- > 0) num += '0';
            num += tail;
        }
        if (f.plus || num[0] != '+') {
            // The sign must come before the zeros, so it is written first and the rest follows the
            // padding: 3.14159 with %+08.2f becomes +0003.14.
            if (f.zero && f.wid_present && f.wid > int(num.size())) {
                buf += num[0];
                write_padding(f.wid - int(num.size()));
                buf.append(num, 1);
                return;
            }
            pad(num);
            return;
        }
        pad(std::string_view(num).substr(1));
    }

    // Picks the default precision: shortest form for v and the g, b and x groups, six decimals for
    // f and e.
    void fmt_float(const Value& v, double d, char32_t verb) {
        switch (verb) {
            case 'v': fmt_float_raw(d, 'g', -1); return;
            case 'b': case 'g': case 'G': case 'x': case 'X': fmt_float_raw(d, verb, -1); return;
            case 'f': case 'e': case 'E': case 'F': fmt_float_raw(d, verb, 6); return;
        }
        bad_verb(verb, v);
    }

    void fmt_complex(const Value& v, double re, double im, char32_t verb) {
        switch (verb) {
            case 'v': case 'b': case 'g': case 'G': case 'x': case 'X': case 'f': case 'F': case 'e': case 'E': {
                bool oldplus = f.plus;
                buf += '(';
                fmt_float(v, re, verb);
                // Forces a sign on the imaginary part, so 1 and 2 print as (1+2i). Width and
                // precision apply to each part separately, not to the whole, and the old flag is
                // restored for elements that follow.
                f.plus = true;
                fmt_float(v, im, verb);
                buf += "i)";
                f.plus = oldplus;
                return;
            }
        }
        bad_verb(verb, v);
    }

    void fmt_string(const Value& v, std::string_view s, char32_t verb) {
        switch (verb) {
            case 'v':
                if (f.sharp_v) { fmt_q(s); return; }
                fmt_s(s);
                return;
            case 's': fmt_s(s); return;
            case 'x': case 'X': fmt_sbx(s, verb == 'X'); return;
            case 'q': fmt_q(s); return;
        }
        bad_verb(verb, v);
    }

    void fmt_q(std::string_view s) {
        s = truncate(s);
        // With the sharp flag the text goes between backquotes if it can stand there unescaped.
        // That rules out a backquote, malformed UTF-8, control characters other than tab, DEL and
        // the byte order mark; such text falls through to quote.
        if (f.sharp && s.find('`') == std::string_view::npos) {
            bool ok = true;
            for (std::size_t i = 0; i < s.size();) {
                int w;
                char32_t r = decode_rune(s, i, &w);
                if ((r == 0xFFFD && w == 1) || (r < ' ' && r != '\t') || r == 0x7F || r == 0xFEFF) { ok = false; break; }
                i += std::size_t(w);
            }
            if (ok) { pad("`" + std::string(s) + "`"); return; }
        }
        pad(quote(s, -1, f.plus));
    }

    // Writes each byte as two hex digits. Here precision limits input bytes, not runes or output
    // characters.
    void fmt_sbx(std::string_view s, bool upper) {
        const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        std::size_t len = s.size();
        if (f.prec_present && std::size_t(f.prec) < len) len = std::size_t(f.prec);
        std::string out;
        for (std::size_t i = 0; i < len; ++i) {
            if (f.space && i > 0) out += ' ';
            // With space and sharp together each byte has its own prefix, otherwise just the
            // first: "hi" gives 0x68 0x69 or 0x6869.
            if (f.sharp && (f.space || i == 0)) { out += '0'; out += upper ? 'X' : 'x'; }
            auto c = static_cast<unsigned char>(s[i]);
            out += d[c >> 4];
            out += d[c & 15];
        }
        pad(out);
    }

    // Writes the text for a verb that does not fit the value, such as %!d(string=hi) for a type
    // named string. It ends in print_value with v, a verb the kinds accept, so the two do not keep
    // calling each other.
    void bad_verb(char32_t verb, const Value& v) {
        buf += "%!";
        append_rune(buf, verb);
        buf += '(';
        if (v.type) {
            buf += v.type->name;
            buf += '=';
            // The value is shown plainly, without the failed directive's width or flags. They are
            // restored afterwards because a slice or map may still have elements to print with
            // them.
            Flags saved = f;
            f = Flags{};
            print_value(v, 'v', 0);
            f = saved;
        } else {
            buf += "<nil>";
        }
        buf += ')';
    }

    void print_arg(const Value& v, char32_t verb) {
        // Must come first: an untyped value has no name to read for %T or for the error text.
        if (!v.type) {
            if (verb == 'T' || verb == 'v') pad_string("<nil>");
            else bad_verb(verb, v);
            return;
        }
        if (verb == 'T') { fmt_s(v.type->name); return; }
        // Taken here, before print_value, so that %p prints a pointer's own address and does not
        // follow it to a struct, slice or map.
        if (verb == 'p') { fmt_pointer(v, 'p'); return; }
        print_value(v, verb, 0);
    }

    void fmt_pointer(const Value& v, char32_t verb) {
        Kind k = v.kind();
        if (k != Kind::Map && k != Kind::Pointer && k != Kind::Slice && k != Kind::Func) {
            bad_verb(verb, v);
            return;
        }
        auto u = reinterpret_cast<std::uintptr_t>(v.p);
        char b[32];
        // The same text serves %v, %#v and %p. A null address is <nil> under v, nil inside
        // (T)(nil) under %#v, and 0x0 under p.
        std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(u));
        switch (verb) {
            case 'v':
                if (f.sharp_v) {
                    buf += '(';
                    buf += v.type->name;
                    buf += ")(";
                    buf += u == 0 ? "nil" : b;
                    buf += ')';
                } else if (u == 0) {
                    pad_string("<nil>");
                } else {
                    pad(b);
                }
                return;
            case 'p': pad(b); return;
            case 'b': case 'o': case 'd': case 'x': case 'X':
                // Addresses are unsigned, so one with the top bit set must not print as negative.
                fmt_int_verb(v, std::int64_t(u), verb, false);
                return;
        }
        bad_verb(verb, v);
    }

    // Prints v by kind and hands the same verb and flags down to elements, so %x on a slice
    // formats each element in hex. depth is 0 for the argument itself and grows with nesting; it
    // decides whether a pointer is followed.
    void print_value(const Value& v, char32_t verb, int depth) {
        switch (v.kind()) {
            case Kind::Nil:
                if (f.sharp_v && v.nil_iface) { buf += "interface {}(nil)"; return; }
                if (depth == 0 && !v.nil_iface) { buf += "<invalid reflect.Value>"; return; }
                if (v.nil_iface) { buf += "<nil>"; return; }
                if (verb == 'v') buf += "<nil>";
                else bad_verb(verb, v);
                return;
            case Kind::Bool: fmt_bool(v.b, verb, v); return;
            case Kind::Int:
                // uint8 shares Kind::Int with the signed integers and is told apart by type name
                // alone.
                if (v.type->name == "uint8") fmt_int_verb(v, v.i, verb, false);
                else fmt_int_verb(v, v.i, verb);
                return;
            case Kind::Float: fmt_float(v, v.d, verb); return;
            case Kind::Complex: {
                auto* c = static_cast<const double*>(v.p);
                fmt_complex(v, c[0], c[1], verb);
                return;
            }
            case Kind::String: fmt_string(v, v.str(), verb); return;
            case Kind::Map: {
                if (f.sharp_v) { buf += v.type->name; buf += '{'; }
                else buf += "map[";
                // The callback is a lambda without captures, so everything it needs, including
                // whether a separator is due, travels through the pointer to this struct. c lives
                // on the stack, which is enough as it is used during the map_each call.
                struct Ctx { Printer* p; char32_t verb; int depth; bool first; };
                Ctx c{this, verb, depth, true};
                map_each(v, &c, [](void* cp, std::string_view k, const Value& e) {
                    auto& c = *static_cast<Ctx*>(cp);
                    if (!c.first) { if (c.p->f.sharp_v) c.p->buf += ", "; else c.p->buf += ' '; }
                    c.first = false;
                    // Keys arrive as text and are wrapped in a string Value, so they follow the
                    // same verb and flags as the elements, quotes under %#v included.
                    c.p->print_value(make_string(k), c.verb, c.depth + 1);
                    c.p->buf += ':';
                    c.p->print_value(e, c.verb, c.depth + 1);
                    return true;
                });
                buf += f.sharp_v ? '}' : ']';
                return;
            }
            case Kind::Struct: {
                if (f.sharp_v) buf += v.type->name;
                buf += '{';
                for (std::size_t i = 0; i < v.type->fields.size(); ++i) {
                    if (i) { if (f.sharp_v) buf += ", "; else buf += ' '; }
                    if (f.plus_v || f.sharp_v) { buf += v.type->fields[i].name; buf += ':'; }
                    print_value(v.type->fields[i].get(v.p), verb, depth + 1);
                }
                buf += '}';
                return;
            }
            case Kind::Slice: {
                std::size_t n = slice_len(v);
                if (f.sharp_v) { buf += v.type->name; buf += '{'; }
                else buf += '[';
                for (std::size_t i = 0; i < n; ++i) {
                    if (i) { if (f.sharp_v) buf += ", "; else buf += ' '; }
                    print_value(slice_at(v, i), verb, depth + 1);
                }
                buf += f.sharp_v ? '}' : ']';
                return;
            }
            case Kind::Pointer:
                // Only an outermost pointer to a slice, struct or map is followed, printed as &
                // and the contents. Pointers further in print as addresses, so a struct that
                // points to itself ends after one level.
                if (depth == 0 && v.p) {
                    Value e = deref(v);
                    Kind k = e.kind();
                    if (k == Kind::Slice || k == Kind::Struct || k == Kind::Map) {
                        buf += '&';
                        print_value(e, verb, depth + 1);
                        return;
                    }
                }
                fmt_pointer(v, verb);
                return;
            case Kind::Func: fmt_pointer(v, verb); return;
        }
    }
};

// fmt's parsenum: digits from start, capped at 1e6.
bool parse_num(std::string_view s, std::size_t& i, int& num) {
    num = 0;
    bool isnum = false;
    std::size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        // Checked before each further digit, so num cannot overflow: the largest value that gets
        // through is 10000009. On a longer number i jumps to the end of the text, and fmt_sprintf
        // then finds no verb and writes %!(NOVERB).
        if (num > 1000000) { i = s.size(); return false; }
        num = num * 10 + (s[j] - '0');
        isnum = true;
        ++j;
    }
    i = j;
    return isnum;
}

}  // namespace

// Strings and integers are appended directly, without a Printer, since the default format needs no
// flags for them. Everything else, uint8 included, goes through print_arg with v.
void fmt_default(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Kind::String: out.append(static_cast<const char*>(v.p), v.n); return;
        case Kind::Int:
            if (v.type->name != "uint8") {
                // The longest int64 text is 20 characters with its minus, so to_chars cannot run
                // out of room here.
                char buf[24];
                auto r = std::to_chars(buf, buf + sizeof buf, v.i);
                out.append(buf, std::size_t(r.ptr - buf));
                return;
            }
            break;
        default: break;
    }
    Printer p(out);
    p.print_arg(v, 'v');
}

// Puts a space between two neighbours only when neither is a string: "a", 1, 2, "b" gives a1 2b.
// fmt_sprintln puts one between all of them.
void fmt_sprint(std::string& out, std::span<const Value> args) {
    Printer p(out);
    bool prev_string = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        bool is_string = args[i].kind() == Kind::String;
        if (i > 0 && !is_string && !prev_string) out += ' ';
        p.f = Flags{};
        p.print_arg(args[i], 'v');
        prev_string = is_string;
    }
}

void fmt_sprintln(std::string& out, std::span<const Value> args) {
    Printer p(out);
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ' ';
        p.f = Flags{};
        p.print_arg(args[i], 'v');
    }
    out += '\n';
}

// Copies literal text and handles each directive in a fixed order: flags, width, precision,
// argument index, verb. arg_num is the next argument to use and moves on after each use. Mistakes
// in the format become text in the output; nothing is thrown for them here.
void fmt_sprintf(std::string& out, std::string_view format, std::span<const Value> a) {
    // p appends to the same string as the direct writes to out below, so the pieces come out in
    // the order they are produced.
    Printer p(out);
    std::size_t end = format.size();
    std::size_t arg_num = 0;
    bool after_index = false, reordered = false, good_arg_num = true;

    // Reads an index such as [2], moves i past it and sets arg_num, counting from 1 in the format
    // and from 0 in the code. Without a bracket nothing changes. A malformed or out-of-range index
    // leaves arg_num alone and clears good_arg_num, which later gives BADINDEX.
    auto arg_number = [&](std::size_t& i) {
        // returns after_index
        if (i >= end || format[i] != '[') return false;
        reordered = true;
        // parseArgNumber
        std::string_view f = format.substr(i);
        if (f.size() < 3) { i += 1; good_arg_num = false; return false; }
        for (std::size_t k = 1; k < f.size(); ++k) {
            if (f[k] == ']') {
                std::size_t j = 1;
                int width;
                bool ok = parse_num(f.substr(0, k), j, width);
                // The number must fill the brackets exactly: for [2x] parsing stops before the x,
                // j differs from k and the index is rejected.
                if (!ok || j != k) { i += k + 1; good_arg_num = false; return false; }
                int index = width - 1;
                i += k + 1;
                if (index >= 0 && std::size_t(index) < a.size()) { arg_num = std::size_t(index); return true; }
                good_arg_num = false;
                return true;
            }
        }
        i += 1;
        good_arg_num = false;
        return false;
    };
    // Fetches the width or precision for a star. The argument is used up even if it is not an
    // integer or lies beyond a million either way; those cases return false, and the next star or
    // verb takes the following argument.
    auto int_from_arg = [&](int& num) {
        bool is_int = false;
        num = 0;
        if (arg_num < a.size()) {
            const Value& v = a[arg_num];
            if (v.kind() == Kind::Int) {
                num = int(v.i);
                is_int = std::int64_t(num) == v.i;
            }
            ++arg_num;
            if (num > 1000000 || num < -1000000) { num = 0; is_int = false; }
        }
        return is_int;
    };

    for (std::size_t i = 0; i < end;) {
        good_arg_num = true;
        std::size_t lasti = i;
        while (i < end && format[i] != '%') ++i;
        if (i > lasti) out.append(format.substr(lasti, i - lasti));
        if (i >= end) break;
        ++i;
        p.f = Flags{};
        bool simple_done = false;
        for (; i < end; ++i) {
            char c = format[i];
            if (c == '#') p.f.sharp = true;
            else if (c == '0') p.f.zero = !p.f.minus;
            else if (c == '+') p.f.plus = true;
            else if (c == '-') { p.f.minus = true; p.f.zero = false; }
            else if (c == ' ') p.f.space = true;
            else {
                // Short path for a lowercase verb straight after the flags, with no width,
                // precision or index. With no argument left it is skipped, so the general path
                // below can write the MISSING text.
                if (c >= 'a' && c <= 'z' && arg_num < a.size()) {
                    if (c == 'v') {
                        p.f.sharp_v = p.f.sharp; p.f.sharp = false;
                        p.f.plus_v = p.f.plus; p.f.plus = false;
                    }
                    p.print_arg(a[arg_num], char32_t(c));
                    ++arg_num;
                    ++i;
                    simple_done = true;
                }
                break;
            }
        }
        if (simple_done) continue;

        after_index = arg_number(i);
        if (i < end && format[i] == '*') {
            ++i;
            p.f.wid_present = int_from_arg(p.f.wid);
            if (!p.f.wid_present) out += "%!(BADWIDTH)";
            // A negative width from an argument means left-justified: -5 and 42 with %*d print 42
            // and three spaces.
            if (p.f.wid < 0) { p.f.wid = -p.f.wid; p.f.minus = true; p.f.zero = false; }
            after_index = false;
        } else {
            p.f.wid_present = parse_num(format, i, p.f.wid);
            // An index has to stand right before a star or the verb. In %[3]2d a width follows it,
            // so the directive is reported as BADINDEX.
            if (after_index && p.f.wid_present) good_arg_num = false;
        }
        if (i + 1 < end && format[i] == '.') {
            ++i;
            if (after_index) good_arg_num = false;
            after_index = arg_number(i);
            if (i < end && format[i] == '*') {
                ++i;
                p.f.prec_present = int_from_arg(p.f.prec);
                if (p.f.prec < 0) { p.f.prec = 0; p.f.prec_present = false; }
                if (!p.f.prec_present) out += "%!(BADPREC)";
                after_index = false;
            } else {
                p.f.prec_present = parse_num(format, i, p.f.prec);
                // A point without digits means precision 0, so %.f prints no decimals.
                if (!p.f.prec_present) { p.f.prec = 0; p.f.prec_present = true; }
            }
        }
        if (!after_index) after_index = arg_number(i);
        if (i >= end) { out += "%!(NOVERB)"; break; }
        int w = 1;
        char32_t verb = static_cast<unsigned char>(format[i]);
        // A verb outside ASCII is decoded whole, so error texts show the full character and i
        // moves past all its bytes.
        if (verb >= 0x80) verb = decode_rune(format, i, &w);
        i += std::size_t(w);
        // Comes before the argument checks: %% uses no argument and works when none are left.
        // Flags and width on it have no effect.
        if (verb == '%') { out += '%'; continue; }
        // Tested before the missing-argument case. arg_num is not advanced, so the next directive
        // goes on from the same argument.
        if (!good_arg_num) {
            out += "%!";
            append_rune(out, verb);
            out += "(BADINDEX)";
            continue;
        }
        if (arg_num >= a.size()) {
            out += "%!";
            append_rune(out, verb);
            out += "(MISSING)";
            continue;
        }
        if (verb == 'v') {
            p.f.sharp_v = p.f.sharp; p.f.sharp = false;
            p.f.plus_v = p.f.plus; p.f.plus = false;
        }
        p.print_arg(a[arg_num], verb);
        ++arg_num;
    }
    // Leftover arguments are reported only if no directive used an index, because with indexes
    // arg_num no longer tells which arguments were used. One int too many appears as %!(EXTRA
    // int=2).
    if (!reordered && arg_num < a.size()) {
        p.f = Flags{};
        out += "%!(EXTRA ";
        for (std::size_t k = arg_num; k < a.size(); ++k) {
            if (k > arg_num) out += ", ";
            if (!a[k].type) out += "<nil>";
            else {
                out += a[k].type->name;
                out += '=';
                p.print_arg(a[k], 'v');
            }
        }
        out += ')';
    }
}

}  // namespace gotemplate::detail

namespace gotemplate {
void append_default(std::string& out, const Value& v) { detail::fmt_default(out, v); }
}  // namespace gotemplate
