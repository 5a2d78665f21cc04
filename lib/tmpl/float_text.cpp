// tmpl/float_text.cpp: float64 digits for printf (see float_text.hpp).
#include "tmpl/float_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

namespace tmpl {

// Go's 'b' form: decimal mantissa, 'p', binary exponent ("4503599627370496p-52").
void append_binary_exponent(std::string& out, double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
    int exp = static_cast<int>((bits >> 52) & 0x7FF);
    if (exp == 0) exp = 1;
    else mant |= std::uint64_t{1} << 52;
    exp -= 1075;
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, mant);
    out.append(buf, r.ptr);
    out.push_back('p');
    if (exp >= 0) out.push_back('+');
    r = std::to_chars(buf, buf + sizeof buf, exp);
    out.append(buf, r.ptr);
}

// The hexadecimal form from std::to_chars (which rounds to the precision
// half to even, as printf does), laid out as printf writes it: "0x", a
// leading 1 (subnormals are scaled up by 2^52 first, exactly, and the
// exponent lowered to match; a rounding that carried into a leading 2 is
// moved into the exponent), the digits after the point, and an exponent of
// two digits at least. d is finite and not negative.
void append_hex_float(std::string& out, double d, int prec, bool upper) {
    int exp_shift = 0;
    if (d != 0 && d < std::numeric_limits<double>::min()) {
        d *= 0x1p52;
        exp_shift = -52;
    }
    char buf[1100];  // 1 + '.' + up to 1000 digits or so + "p-1022"
    const int digits = std::min(prec, 1000);
    const auto r = prec < 0 ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::hex)
                            : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::hex, digits);
    if (r.ec != std::errc()) return;
    const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t p = text.find('p');
    std::string_view mantissa = text.substr(0, p);
    int exp = 0;
    std::from_chars(text.data() + p + 1 + (text[p + 1] == '+'), text.data() + text.size(), exp);
    exp += exp_shift;
    char lead = mantissa[0];
    if (lead == '2') {  // 1.f... rounded up to 2: the same value as 1 at the next exponent
        lead = '1';
        ++exp;
    }
    out += upper ? "0X1" : "0x1";
    out.back() = lead;
    const std::size_t at = out.size();
    out += mantissa.substr(1);  // ".digits", or nothing
    if (prec > digits) out.append(static_cast<std::size_t>(prec - digits), '0');
    if (upper) std::transform(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), out.begin() + static_cast<std::ptrdiff_t>(at),
                              [](char c) { return c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c; });
    out.push_back(upper ? 'P' : 'p');
    out.push_back(exp < 0 ? '-' : '+');
    const int e = exp < 0 ? -exp : exp;
    if (e < 10) out.push_back('0');
    char num[8];
    out.append(num, std::to_chars(num, num + sizeof num, e).ptr);
}

// Writes the digits of |d| (no sign) as verb with precision prec (-1:
// shortest) into out. d is finite.
void append_decimal(std::string& out, double d, char32_t verb, int prec) {
    // Room for every digit: a precision's worth after the point, and before
    // it at most 309 digits (1.8e308 in fixed form), a sign, the point and
    // an exponent. Large precisions (Go allows up to a million) get a
    // per-thread buffer.
    char small[1100];
    thread_local std::string large;
    std::size_t need = static_cast<std::size_t>(prec < 0 ? 0 : prec) + 400;
    char* buf = small;
    if (need > sizeof small) {
        if (large.size() < need) large.resize(need);
        buf = large.data();
    } else {
        need = sizeof small;
    }
    const bool upper = verb == 'E' || verb == 'G';
    char lower = static_cast<char>(verb == 'E' ? 'e' : verb == 'G' ? 'g' : verb == 'F' ? 'f' : verb);
    std::to_chars_result r{};
    if (lower == 'e') {
        r = prec < 0 ? std::to_chars(buf, buf + need, d, std::chars_format::scientific)
                     : std::to_chars(buf, buf + need, d, std::chars_format::scientific, prec);
    } else if (lower == 'f') {
        r = prec < 0 ? std::to_chars(buf, buf + need, d, std::chars_format::fixed)
                     : std::to_chars(buf, buf + need, d, std::chars_format::fixed, prec);
    } else if (prec >= 0) {
        r = std::to_chars(buf, buf + need, d, std::chars_format::general, prec == 0 ? 1 : prec);
    } else {
        // Shortest %g: the exponent form when the decimal exponent is below
        // -4 or at least 6, whatever the number of digits. The shortest
        // digits are the same in either form, so the plain form is laid out
        // from the exponent form's: one conversion.
        r = std::to_chars(buf, buf + need, d, std::chars_format::scientific);
        if (r.ec != std::errc()) return;
        const char* e = std::find(buf, r.ptr, 'e');
        int exp = 0;
        std::from_chars(e + 1 + (e[1] == '+'), r.ptr, exp);
        if (exp >= -4 && exp < 6) {
            char digits[32];
            int n = 0;
            for (const char* c = buf; c < e; ++c)
                if (*c != '.') digits[n++] = *c;
            char* at = buf;
            if (exp < 0) {  // 0.000DDD
                *at++ = '0';
                *at++ = '.';
                at = std::fill_n(at, -exp - 1, '0');
                at = std::copy_n(digits, n, at);
            } else {  // DDD[.DDD], zeros up to the point
                const int whole = exp + 1;
                for (int k = 0; k < whole; ++k) *at++ = k < n ? digits[k] : '0';
                if (n > whole) {
                    *at++ = '.';
                    at = std::copy(digits + whole, digits + n, at);
                }
            }
            r.ptr = at;
        }
    }
    // The buffer holds every form; should a conversion still fail, nothing
    // of the buffer is written.
    if (r.ec != std::errc()) return;
    std::size_t start = out.size();
    out.append(buf, r.ptr);
    if (upper)
        for (std::size_t k = start; k < out.size(); ++k)
            if (out[k] == 'e') out[k] = 'E';
}

// The text is a mantissa and, for the exponent forms, an exponent that
// starts at the form's marker ('p' for the hex forms, 'e' for the decimal
// ones); '#' changes only the mantissa, so the exponent is set aside and
// put back after it.
void append_alternate_form(std::string& num, std::size_t from, char32_t verb, int prec) {
    if (verb == 'b') return;
    const bool hex = verb == 'x' || verb == 'X';
    const std::size_t marker = num.find_first_of(hex ? "pP" : "eE", from + (hex ? 2 : 0));
    const std::size_t mant_end = marker == std::string::npos ? num.size() : marker;
    const std::string_view mantissa(num.data() + from, mant_end - from);

    std::size_t zeros = 0;
    if (verb == 'g' || verb == 'G') {
        // Significant digits: from the first digit that is not 0; a mantissa
        // of zeros alone has one.
        const std::size_t first = mantissa.find_first_of("123456789");
        std::size_t significant = 1;
        if (first != std::string_view::npos) {
            significant = 0;
            for (char c : mantissa.substr(first)) significant += c != '.';
        }
        const std::size_t want = prec < 0 ? 6 : static_cast<std::size_t>(prec);
        if (want > significant) zeros = want - significant;
    } else if (verb == 'x' && prec < 0) {
        // The shortest lower-case hex form keeps four digits after the point.
        const std::size_t point = mantissa.find('.');
        const std::size_t fraction = point == std::string_view::npos ? 0 : mantissa.size() - point - 1;
        if (fraction < 4) zeros = 4 - fraction;
    }
    const bool has_point = mantissa.find('.') != std::string_view::npos;
    std::string insert = has_point ? std::string() : std::string(".");
    insert.append(zeros, '0');
    num.insert(mant_end, insert);
}

}  // namespace tmpl
