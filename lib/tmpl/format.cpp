// tmpl/format.cpp: the printer behind print, printf, println and the default
// form of an action's value. One Printer holds the current verb's settings
// (flags, width, precision) and writes each value kind by its own routine;
// compound values (maps, lists, records) apply the verb to every element.
// printf's formats are read in format_scan.cpp.
#include "tmpl/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "goquote/quote.hpp"
#include "tmpl/float_text.hpp"
#include "tmpl/format_printer.hpp"
#include "tmpl/utf8.hpp"

namespace tmpl {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

std::string_view printed_type(const Value& v) {
    // A value without a type is named "<nil>", so callers need no null test of their own. The
    // returned view owns nothing and is good only while the name it points at exists.
    return v.type ? v.type->name : std::string_view("<nil>");
}

// strconv.CanBackquote: no control characters other than tab, no backquote,
// valid UTF-8, no U+FEFF.
bool raw_quotable(std::string_view s) {
    // decode_rune stores the byte length of the rune at i in w, so the step lands on the next
    // rune. An empty string passes, which lets %#q write it as two backquotes.
    for (std::size_t i = 0, w = 0; i < s.size(); i += w) {
        char32_t r = decode_rune(s, i, w);
        // A decoded kReplacement is ambiguous: it stands for bytes that do not decode, but also
        // for that character really present in the text. valid_rune_at tells the two apart, and
        // only the first rules out the raw form.
        if (r == kReplacement && !valid_rune_at(s, i)) return false;
        if (r == 0xFEFF || r == '`' || r == 0x7F) return false;
        if (r < ' ' && r != '\t') return false;
    }
    return true;
}

}  // namespace

namespace printing {

// ---- fill -----------------------------------------------------------------

// Writes s padded to the width (in runes); zeros when the 0 flag is set.
void Printer::write_padded(std::string_view s) {
    if (!s_.has_width || s_.width == 0) {
        out_ += s;
        return;
    }
    // The width counts runes, not bytes: "é" is two bytes but one rune, so width 5 leaves 4 to
    // fill. The count goes negative when s is wider than the field and is handed on as it is.
    int n = s_.width - static_cast<int>(rune_count(s));
    // Text on the left is followed by spaces even when the 0 flag is set, since zeros after a
    // number would change how it reads.
    if (s_.minus) {
        out_ += s;
        fill_spaces(n);
    } else {
        fill(n);
        out_ += s;
    }
}

// Writes s in Go's double quotes, padded: straight into the output when
// there is no width to pad to.
void Printer::write_quoted_padded(std::string_view s, bool ascii) {
    // No escaping pass, and the width counts bytes.
    if (quotes_as_is(s)) {
        // The 2 is for the quotes: "ab" in width 6 leaves a pad of 2. Without a width the pad is
        // 0, so one path serves both cases.
        const int pad = s_.has_width ? s_.width - static_cast<int>(s.size() + 2) : 0;
        if (!s_.minus) fill(pad);
        out_.push_back('"');
        out_ += s;
        out_.push_back('"');
        if (s_.minus) fill_spaces(pad);
        return;
    }
    if (!s_.has_width || s_.width == 0) {
        goquote::AppendQuoted(out_, s, -1, ascii);
        return;
    }
    // The escaped length is known only after quoting, so the text is built aside and then measured
    // by write_padded. The buffer is kept per thread and merely cleared, so its capacity is reused
    // from call to call.
    thread_local std::string quoted;
    quoted.clear();
    goquote::AppendQuoted(quoted, s, -1, ascii);
    write_padded(quoted);
}

// Pads text that zeros would garble, such as "U+0041" or an address. The 0 flag is put back
// afterwards because the same settings go on to serve the remaining elements of a compound value.
void Printer::write_space_padded(std::string_view s) {
    bool z = s_.zero;
    s_.zero = false;
    write_padded(s);
    s_.zero = z;
}

// Writes s cut to the precision (in runes), then padded.
void Printer::write_truncated(std::string_view s) {
    // The cut walks rune by rune so that it cannot split a multi-byte character: precision 3 on
    // "héllo" keeps "hél", which is 4 bytes. Precision 0 leaves an empty string, and the width is
    // then all fill.
    if (s_.has_prec) {
        std::size_t i = 0, w = 0;
        for (int n = 0; i < s.size() && n < s_.prec; ++n) {
            decode_rune(s, i, w);
            i += w;
        }
        s = s.substr(0, i);
    }
    write_padded(s);
}

// ---- number layout --------------------------------------------------------

namespace {

// A number as written: spaces, sign, base prefix, zeros, digits, spaces.
// The layout of each kind (integers, floats) is worked out as data here and
// written by one routine.
struct NumberLayout {
    char sign = 0;        // '-', '+', ' ' or none
    char prefix[3] = {};  // "0x", "0X", "0b", "0o", "0", "0o0"
    int prefix_len = 0;
    int zeros = 0;        // between the prefix and the digits
    int pad = 0;          // spaces to the width
    bool pad_right = false;

    void add_prefix(std::string_view p) {
        for (char c : p) prefix[prefix_len++] = c;
    }
    int length(std::size_t digits) const {
        return (sign != 0) + prefix_len + zeros + static_cast<int>(digits);
    }
};

char sign_of(const Settings& s, bool negative) {
    return negative ? '-' : s.plus ? '+' : s.space ? ' ' : 0;
}

void emit_number(std::string& out, const NumberLayout& l, std::string_view digits) {
    const std::size_t total = static_cast<std::size_t>(l.length(digits.size()) + l.pad);
    const std::size_t start = out.size();
    out.resize(start + total);  // one growth, then plain stores
    char* at = out.data() + start;
    if (!l.pad_right) at = std::fill_n(at, l.pad, ' ');
    if (l.sign) *at++ = l.sign;
    at = std::copy_n(l.prefix, l.prefix_len, at);
    at = std::fill_n(at, l.zeros, '0');
    at = std::copy(digits.begin(), digits.end(), at);
    if (l.pad_right) std::fill_n(at, l.pad, ' ');
}

// The spaces that bring a number of `length` bytes to the width.
void pad_to_width(const Settings& s, NumberLayout& l, int length) {
    if (s.has_width && s.width > length) l.pad = s.width - length;
    l.pad_right = s.minus;
}

}  // namespace

// ---- integers ------------------------------------------------------------

// An integer's layout. The precision is the least number of digits (zeros
// before them), and a zero printed to precision 0 has no digits, sign or
// prefix at all. Without a precision, the 0 flag asks for digits up to the
// width less the sign: the prefix comes on top. '#' adds the base's prefix;
// octal's "0" only where the digits do not start with a zero already.
void Printer::write_integer(std::uint64_t mag, bool neg, int base, char32_t verb, bool upper) {
    char buf[72];
    const auto end = std::to_chars(buf, buf + sizeof buf, mag, base).ptr;
    if (upper) std::transform(buf, end, buf, [](char c) { return c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c; });
    std::string_view digits(buf, static_cast<std::size_t>(end - buf));

    NumberLayout l;
    if (s_.has_prec && s_.prec == 0 && mag == 0) {
        pad_to_width(s_, l, 0);
        emit_number(out_, l, {});
        return;
    }
    l.sign = sign_of(s_, neg);
    int least = 0;
    if (s_.has_prec) least = s_.prec;
    else if (s_.zero && s_.has_width && !s_.minus) least = s_.width - (l.sign != 0);
    l.zeros = std::max(0, least - static_cast<int>(digits.size()));
    if (verb == 'O') l.add_prefix("0o");
    if (s_.sharp) {
        if (base == 2) l.add_prefix("0b");
        else if (base == 16) l.add_prefix(upper ? "0X" : "0x");
        else if (base == 8 && l.zeros == 0 && digits.front() != '0') l.add_prefix("0");
    }
    pad_to_width(s_, l, l.length(digits.size()));
    emit_number(out_, l, digits);
}

// "U+" and at least four upper-case hex digits (more for a larger
// precision); '#' adds the rune in single quotes when it is a printable
// Unicode scalar value (a surrogate half is none).
void Printer::write_code_point(std::uint64_t u) {
    char hex[24];
    const auto end = std::to_chars(hex, hex + sizeof hex, u, 16).ptr;
    std::transform(hex, end, hex, [](char c) { return c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c; });
    const int n = static_cast<int>(end - hex);
    const int least = s_.has_prec && s_.prec > 4 ? s_.prec : 4;
    std::string text = "U+";
    if (n < least) text.append(static_cast<std::size_t>(least - n), '0');
    text.append(hex, end);
    const bool scalar = u <= 0x10FFFF && !(u >= 0xD800 && u <= 0xDFFF);
    if (s_.sharp && scalar && goquote::IsPrint(static_cast<char32_t>(u))) {
        text += " '";
        append_rune(text, static_cast<char32_t>(u));
        text.push_back('\'');
    }
    write_space_padded(text);
}

void Printer::write_int(const Value& v, char32_t verb) {
    const std::int64_t x = v.i;
    const bool neg = x < 0;
    // The subtraction is done in unsigned arithmetic because the lowest int64 has no positive
    // counterpart: negating it as a signed number would overflow, while this gives 2^63 as wanted.
    const std::uint64_t mag = neg ? 0 - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x);
    const std::uint64_t as_unsigned = static_cast<std::uint64_t>(x);
    switch (verb) {
        case 'v':
        case 'd': write_integer(mag, neg, 10, verb, false); break;
        case 'b': write_integer(mag, neg, 2, verb, false); break;
        case 'o':
        case 'O': write_integer(mag, neg, 8, verb, false); break;
        case 'x': write_integer(mag, neg, 16, verb, false); break;
        case 'X': write_integer(mag, neg, 16, verb, true); break;
        case 'c': {
            std::string t;
            // A negative x is a huge number once unsigned, so the single upper-bound test replaces
            // negative and too large values alike.
            append_rune(t, as_unsigned > 0x10FFFF ? kReplacement : static_cast<char32_t>(as_unsigned));
            write_padded(t);
            break;
        }
        case 'q': {
            std::string t;
            char32_t r = as_unsigned > 0x10FFFF ? kReplacement : static_cast<char32_t>(as_unsigned);
            // Surrogates lie below the upper bound but are not characters in their own right, so
            // they need a test of their own before quoting.
            if (r >= 0xD800 && r <= 0xDFFF) r = kReplacement;
            goquote::AppendQuotedRune(t, r, s_.plus);
            write_padded(t);
            break;
        }
        case 'U': write_code_point(as_unsigned); break;
        default: write_misused_verb(v, verb);
    }
}

// ---- floats --------------------------------------------------------------

void Printer::write_float_as(double d, char32_t verb, int prec) {
    const bool negative = std::signbit(d);
    if (std::isnan(d) || std::isinf(d)) {
        // No zero padding for these.
        std::string_view text = std::isnan(d) ? (s_.plus ? "+NaN" : s_.space ? " NaN" : "NaN")
                                : negative    ? "-Inf"
                                : s_.plus     ? "+Inf"
                                : s_.space    ? " Inf"
                                              : "Inf";
        bool z = s_.zero;
        s_.zero = false;
        write_padded(text);
        s_.zero = z;
        return;
    }
    const double mag = std::fabs(d);
    // Sign first, then the digits; one buffer per thread, so that long
    // digit strings allocate nothing once it has grown.
    thread_local std::string num;
    num.clear();
    num.push_back(negative ? '-' : '+');
    switch (verb) {
        case 'b': append_binary_exponent(num, mag); break;
        case 'x':
        case 'X': append_hex_float(num, mag, prec, verb == 'X'); break;
        default: append_decimal(num, mag, verb, prec);
    }
    if (s_.sharp) append_alternate_form(num, 1, verb, prec);
    write_signed_number(num.data(), num.size(), negative);
}

// num[0] is '+' or '-', the rest the float's text: the sign as the flags
// want it, then zeros after the sign for the 0 flag, else spaces.
void Printer::write_signed_number(char* num, std::size_t n, bool negative) {
    NumberLayout l;
    l.sign = sign_of(s_, negative);
    const std::string_view body(num + 1, n - 1);
    const int length = l.length(body.size());
    if (s_.zero && s_.has_width && s_.width > length) l.zeros = s_.width - length;
    else pad_to_width(s_, l, length);
    emit_number(out_, l, body);
}

void Printer::write_float(double d, char32_t verb, const Value& v) {
    // -1 asks for the shortest digits that still identify the value. The f and e verbs do not use
    // it and fall back to six places, so 1.5 is "1.5" with %v but "1.500000" with %f.
    int prec = s_.has_prec ? s_.prec : -1;
    switch (verb) {
        case 'v': write_float_as(d, 'g', prec); break;
        case 'b':
        case 'g':
        case 'G':
        case 'x':
        case 'X': write_float_as(d, verb, prec); break;
        case 'f':
        case 'F':
        case 'e':
        case 'E': write_float_as(d, verb, s_.has_prec ? s_.prec : 6); break;
        default: write_misused_verb(v, verb);
    }
}

void Printer::write_complex(const Value& v, char32_t verb) {
    // The verb is checked before anything is written, so a wrong one is reported once for the
    // whole number and not once for each part inside the parentheses.
    switch (verb) {
        case 'v': case 'b': case 'g': case 'G': case 'x': case 'X':
        case 'f': case 'F': case 'e': case 'E': break;
        default: write_misused_verb(v, verb); return;
    }
    // v.p points at two doubles, the real part and then the imaginary part. Each is padded to the
    // width by itself.
    const double* parts = static_cast<const double*>(v.p);
    bool plus = s_.plus;
    out_.push_back('(');
    write_float(parts[0], verb, v);
    // Forcing the plus flag makes the sign of the second part double as the separator, as in
    // "(1+2i)". The caller's flag is restored at the end, because later elements share these
    // settings.
    s_.plus = true;
    write_float(parts[1], verb, v);
    out_ += "i)";
    s_.plus = plus;
}

// ---- strings -------------------------------------------------------------

void Printer::write_hex_bytes(std::string_view s, bool upper) {
    const char* digits = upper ? kUpperHex : kLowerHex;
    std::size_t n = s.size();
    // Here the precision counts input bytes, not runes or hex digits: %.2x of "abc" gives "6162".
    if (s_.has_prec && static_cast<std::size_t>(s_.prec) < n) n = static_cast<std::size_t>(s_.prec);
    std::string t;
    if (n == 0) {  // nothing to write but the padding
        fill(s_.has_width ? s_.width : 0);
        return;
    }
    for (std::size_t k = 0; k < n; ++k) {
        // With the space flag the # prefix is repeated for each byte, so "hi" is "0x68 0x69";
        // without it there is one prefix, "0x6869".
        if (s_.space) {
            if (k > 0) t.push_back(' ');
            if (s_.sharp) t += upper ? "0X" : "0x";
        } else if (s_.sharp && k == 0) {
            t += upper ? "0X" : "0x";
        }
        auto c = static_cast<unsigned char>(s[k]);
        t.push_back(digits[c >> 4]);
        t.push_back(digits[c & 15]);
    }
    write_padded(t);
}

void Printer::print_text_operand(std::string_view s, char32_t verb, const Value& v) {
    // The cut is made only by the verbs that print characters. The x and X verbs are given the
    // whole string, since write_hex_bytes applies the precision to bytes instead.
    auto truncated = [&]() -> std::string_view {
        if (!s_.has_prec) return s;
        std::size_t i = 0, w = 0;
        for (int n = 0; i < s.size() && n < s_.prec; ++n) {
            decode_rune(s, i, w);
            i += w;
        }
        return s.substr(0, i);
    };
    switch (verb) {
        case 'v':
            if (s_.sharp_v) {
                write_quoted_padded(truncated(), false);
                return;
            }
            [[fallthrough]];
        case 's': write_padded(truncated()); return;
        case 'x': write_hex_bytes(s, false); return;
        case 'X': write_hex_bytes(s, true); return;
        case 'q': {
            std::string_view t = truncated();
            // The raw form is tested on the text after the cut, so a backquote beyond the
            // precision does not prevent it. Text that fails the test falls back to double quotes.
            if (s_.sharp && raw_quotable(t)) {
                std::string q = "`";
                q += t;
                q.push_back('`');
                write_padded(q);
            } else {
                write_quoted_padded(t, s_.plus);
            }
            return;
        }
        default: write_misused_verb(v, verb);
    }
}

void Printer::write_boolean(bool b, char32_t verb, const Value& v) {
    if (verb == 't' || verb == 'v') write_padded(b ? "true" : "false");
    else write_misused_verb(v, verb);
}

// ---- pointers ------------------------------------------------------------

void Printer::write_pointer(const Value& v, char32_t verb, int depth) {
    if (v.p != nullptr) {
        // At the top, Go's form: "&" and the record, the verb applied to its
        // fields. Deeper, Go prints the address, which has no stable value;
        // the record is the useful form there too.
        out_.push_back('&');
        write_value(tmpl::deref(v), verb, depth + 1);
        return;
    }
    switch (verb) {
        case 'v': write_padded("<nil>"); return;
        case 'p': write_space_padded("0x0"); return;
        case 'b': write_integer(0, false, 2, verb, false); return;
        case 'o': write_integer(0, false, 8, verb, false); return;
        case 'd': write_integer(0, false, 10, verb, false); return;
        case 'x': write_integer(0, false, 16, verb, false); return;
        case 'X': write_integer(0, false, 16, verb, true); return;
        default: write_misused_verb(v, verb); return;
    }
}

// ---- %#v -----------------------------------------------------------------

void Printer::write_go_syntax(const Value& v, int depth) {
    switch (v.type_kind()) {
        case Kind::Nil:
            out_ += depth == 0 || !v.iface() ? "<nil>" : "interface {}(nil)";
            return;
        case Kind::String: print_text_operand(v.str(), 'v', v); return;  // quoted (sharp_v)
        case Kind::Map: {
            out_ += v.type->name;
            if (v.p == nullptr) {  // a nil map
                out_ += "(nil)";
                return;
            }
            out_.push_back('{');
            struct Ctx { Printer* p; bool first; int depth; } c{this, true, depth};
            tmpl::map_each(v, &c, [](void* x, std::string_view k, const Value& e) {
                auto& c = *static_cast<Ctx*>(x);
                if (!c.first) c.p->out_ += ", ";
                c.first = false;
                c.p->write_go_syntax(tmpl::make_string(k), c.depth + 1);
                c.p->out_.push_back(':');
                c.p->write_go_syntax(e, c.depth + 1);
                return true;
            });
            out_.push_back('}');
            return;
        }
        case Kind::Slice: {
            out_ += v.type->name;
            if (v.p == nullptr) {  // a nil slice
                out_ += "(nil)";
                return;
            }
            out_.push_back('{');
            std::size_t n = tmpl::slice_len(v);
            for (std::size_t k = 0; k < n; ++k) {
                if (k) out_ += ", ";
                write_go_syntax(tmpl::slice_at(v, k), depth + 1);
            }
            out_.push_back('}');
            return;
        }
        case Kind::Struct: {
            out_ += v.type->name;
            out_.push_back('{');
            std::size_t n = tmpl::struct_field_count(v);
            for (std::size_t k = 0; k < n; ++k) {
                if (k) out_ += ", ";
                out_ += tmpl::struct_field_name(v, k);
                out_.push_back(':');
                write_go_syntax(tmpl::struct_field(v, k), depth + 1);
            }
            out_.push_back('}');
            return;
        }
        case Kind::Pointer:
            if (v.p == nullptr) {
                out_.push_back('(');
                out_ += v.type->name;
                out_ += ")(nil)";
            } else {
                out_.push_back('&');
                write_go_syntax(tmpl::deref(v), depth + 1);
            }
            return;
        default: {  // scalars: their %v form
            bool sharp_v = s_.sharp_v;
            s_.sharp_v = false;
            write_value(v, 'v', depth);
            s_.sharp_v = sharp_v;
        }
    }
}

// ---- dispatch ------------------------------------------------------------

void Printer::write_misused_verb(const Value& v, char32_t verb) {
    // Writes the verb, then type and value, in the form "%!d(type=value)". The value is printed
    // with 'v', which each kind accepts, so the call cannot lead back here for the same value. The
    // settings are left alone: with %5d the string "hi" is still padded to five inside the
    // parentheses.
    out_ += "%!";
    append_rune(out_, verb);
    out_.push_back('(');
    if (v.holds_nil()) {
        out_ += "<nil>";
    } else {
        out_ += v.type->name;
        out_.push_back('=');
        write_value(v, 'v', 0);
    }
    out_.push_back(')');
}

void Printer::write_operand(const Value& v, char32_t verb) {
    if (verb == 'w') {  // only an error's format knows %w: misused for the whole operand
        write_misused_verb(v, verb);
        return;
    }
    if (v.holds_nil()) {
        if (verb == 'T') write_padded("<nil>");
        else if (verb == 'v') write_padded("<nil>");
        else write_misused_verb(v, verb);
        return;
    }
    if (verb == 'T') {
        write_truncated(v.type->name);
        return;
    }
    if (verb == 'p') {
        switch (v.type_kind()) {
            case Kind::Map: case Kind::Slice: case Kind::Pointer: case Kind::Func:
                // Go prints the address, which has no stable value here.
                write_space_padded(std::string_view(v.p ? "0xc000010000" : "0x0").substr(s_.sharp ? 2 : 0));
                return;
            default: write_misused_verb(v, verb); return;
        }
    }
    write_value(v, verb, 0);
}

void Printer::write_value(const Value& v, char32_t verb, int depth) {
    // %#v: Go syntax. A top-level string is quoted by print_text_operand (cut to
    // the precision); the width pads each scalar, not a compound form.
    if (s_.sharp_v && verb == 'v' && !(depth == 0 && v.type_kind() == Kind::String)) {
        write_go_syntax(v, depth);
        return;
    }
    switch (v.type_kind()) {
        case Kind::Nil:
            if (depth == 0) {
                if (verb == 'v') write_padded("<nil>");
                else write_misused_verb(v, verb);
            } else {
                out_ += "<nil>";  // a nil element: no padding
            }
            return;
        case Kind::Bool: write_boolean(v.b, verb, v); return;
        case Kind::Int: write_int(v, verb); return;
        case Kind::Float: write_float(v.d, verb, v); return;
        case Kind::Complex: write_complex(v, verb); return;
        case Kind::String: print_text_operand(v.str(), verb, v); return;
        case Kind::Map: {
            out_ += "map[";
            struct Ctx { Printer* p; bool first; char32_t verb; int depth; } c{this, true, verb, depth};
            tmpl::map_each(v, &c, [](void* x, std::string_view k, const Value& e) {
                auto& c = *static_cast<Ctx*>(x);
                if (!c.first) c.p->out_.push_back(' ');
                c.first = false;
                c.p->write_value(tmpl::make_string(k), c.verb, c.depth + 1);
                c.p->out_.push_back(':');
                c.p->write_value(e, c.verb, c.depth + 1);
                return true;
            });
            out_.push_back(']');
            return;
        }
        case Kind::Slice: {
            out_.push_back('[');
            std::size_t n = tmpl::slice_len(v);
            for (std::size_t k = 0; k < n; ++k) {
                if (k) out_.push_back(' ');
                write_value(tmpl::slice_at(v, k), verb, depth + 1);
            }
            out_.push_back(']');
            return;
        }
        case Kind::Struct: {
            out_.push_back('{');
            std::size_t n = tmpl::struct_field_count(v);
            for (std::size_t k = 0; k < n; ++k) {
                if (k) out_.push_back(' ');
                if (s_.plus_v) {
                    out_ += tmpl::struct_field_name(v, k);
                    out_.push_back(':');
                }
                write_value(tmpl::struct_field(v, k), verb, depth + 1);
            }
            out_.push_back('}');
            return;
        }
        case Kind::Pointer: write_pointer(v, verb, depth); return;
        case Kind::Func:
            if (verb == 'v') write_space_padded(v.p ? "0xc000010000" : "<nil>");
            else write_misused_verb(v, verb);
            return;
    }
}

void Printer::write_extra(std::span<const Value> rest) {
    // The flags of the last verb must not shape this report, so the settings are reset. They are
    // not restored, so nothing that depends on the earlier ones can follow.
    s_ = Settings{};
    out_ += "%!(EXTRA ";
    for (std::size_t k = 0; k < rest.size(); ++k) {
        if (k > 0) out_ += ", ";
        if (rest[k].holds_nil()) {
            out_ += "<nil>";
        } else {
            out_ += rest[k].type->name;
            out_.push_back('=');
            write_operand(rest[k], 'v');
        }
    }
    out_.push_back(')');
}

// %v of the common kinds without the printer's set-up.
bool append_common_kind(std::string& out, const Value& v) {
    switch (v.type_kind()) {
        case Kind::String: out += v.str(); return true;
        case Kind::Int: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.i);
            out.append(buf, r.ptr);
            return true;
        }
        case Kind::Bool: out += v.b ? "true" : "false"; return true;
        default: return false;
    }
}

void Printer::print(std::span<const Value> args, bool line) {
    bool prev_string = false;
    for (std::size_t k = 0; k < args.size(); ++k) {
        bool is_string = args[k].type_kind() == Kind::String;
        if (k > 0 && (line || (!is_string && !prev_string))) out_.push_back(' ');
        if (!append_common_kind(out_, args[k])) {
            s_ = Settings{};
            write_operand(args[k], 'v');
        }
        prev_string = is_string;
    }
    if (line) out_.push_back('\n');
}

}  // namespace printing

void format_print(std::string& out, std::span<const Value> args) { printing::Printer(out).print(args, false); }

void format_println(std::string& out, std::span<const Value> args) { printing::Printer(out).print(args, true); }

void format_value(std::string& out, const Value& v) {
    // A Printer is built only when the short route declines the value, which keeps strings,
    // integers and booleans cheap.
    if (!printing::append_common_kind(out, v)) printing::Printer(out).write_default(v);
}

std::string_view type_name(const Value& v) { return printed_type(v); }

}  // namespace tmpl
