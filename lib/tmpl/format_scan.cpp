// tmpl/format_scan.cpp: reading printf formats. One scanner walks a format's
// literal runs and directives (flags, width, precision, argument index,
// verb) and hands them to a sink: at run time the sink prints each operand
// at once; prepare_format's sink records literal runs and directives once,
// so that a constant format is not read again on each call.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tmpl/float_text.hpp"
#include "tmpl/format.hpp"
#include "tmpl/format_printer.hpp"
#include "tmpl/utf8.hpp"

namespace tmpl {

using printing::Printer;
using printing::Settings;

// A format read once: literal runs and directives in order. The literal
// runs sit one after another in text.
class PreparedFormat {
public:
    // The common verbs over the kinds they expect, written here without
    // the printer (anything else goes to the printer).
    enum class Fast : std::uint8_t {
        None,
        Decimal,        // %d %v of an int; width, '-', '0', '+', ' '
        Hex,            // %x %X of an int; the same flags
        HexUpper,
        Text,           // %s %v of a string; width, '-', '0'
        Quoted,         // %q of a string of printable ASCII; width, '-', '0'
        Truth,          // %t %v of a bool; width, '-', '0'
        Fixed,          // %.Nf of a float; width and every flag but '#'
        Exponent,       // %.Ne
        ExponentUpper,  // %.NE
    };
    struct Directive {
        std::uint32_t from, len;  // the literal run before it, in text
        char32_t verb;
        Fast fast;
        Settings s;
    };
    std::string text;
    std::vector<Directive> directives;
    std::uint32_t tail_from = 0, tail_len = 0;  // the run after the last directive
};

void PreparedFormatDeleter::operator()(const PreparedFormat* f) const { delete f; }

namespace {

// Reads a decimal number at format[i]; false when there is none or it is
// absurdly large.
bool read_number(std::string_view f, std::size_t& i, int& n) {
    std::size_t start = i;
    n = 0;
    bool big = false;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        if (n > 1000000) big = true;
        else n = n * 10 + (f[i] - '0');
        ++i;
    }
    if (big) return false;
    return i > start;
}

using Fast = PreparedFormat::Fast;

// Widths up to this are padded from fixed-size fills.
constexpr int kFastWidth = 64;

Fast fast_kind(const Settings& s, char32_t verb) {
    if (s.sharp || s.sharp_v || s.plus_v || s.width > kFastWidth) return Fast::None;
    switch (verb) {
        case 'v':
        case 'd':
        case 's':
            if (s.has_prec) return Fast::None;
            return verb == 'd' ? Fast::Decimal : verb == 's' ? Fast::Text : Fast::Decimal;
        case 'q': return s.has_prec || s.plus ? Fast::None : Fast::Quoted;
        case 't': return s.has_prec ? Fast::None : Fast::Truth;
        case 'x': return s.has_prec ? Fast::None : Fast::Hex;
        case 'X': return s.has_prec ? Fast::None : Fast::HexUpper;
        case 'f':
        case 'F': return s.has_prec && s.prec <= 17 ? Fast::Fixed : Fast::None;
        case 'e': return s.has_prec && s.prec <= 17 ? Fast::Exponent : Fast::None;
        case 'E': return s.has_prec && s.prec <= 17 ? Fast::ExponentUpper : Fast::None;
        default: return Fast::None;
    }
}

// digits[0..n) (ASCII; digits has kFastWidth + 1 bytes of room before it and
// kFastWidth after) with the sign (0: none) and the width's padding: zeros
// after the sign for '0', spaces after for '-', else spaces before.
void append_number(std::string& out, const Settings& s, char sign, char* digits, std::size_t n) {
    char* start = digits;
    std::size_t len = n + (sign != 0);
    const std::size_t width = s.has_width ? static_cast<std::size_t>(s.width) : 0;
    if (width <= len) {
        if (sign) *--start = sign;
        out.append(start, len);
        return;
    }
    const std::size_t pad = width - len;
    if (s.minus) {
        std::memset(digits + n, ' ', kFastWidth);
        if (sign) *--start = sign;
    } else if (s.zero) {
        std::memset(digits - kFastWidth, '0', kFastWidth);
        start -= pad;
        if (sign) *--start = sign;
    } else {
        std::memset(digits - kFastWidth - 1, ' ', kFastWidth + 1);
        if (sign) *--start = sign;
        start -= pad;
    }
    out.append(start, width);
}

// text, between quote characters when quote is not 0, padded to the width
// in runes.
bool print_fast_text(std::string& out, const Settings& s, std::string_view text, char quote) {
    std::size_t runes = 0;
    if (s.has_width) {
        const bool ascii =
            std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        runes = (ascii ? text.size() : rune_count(text)) + (quote ? 2 : 0);
    }
    const std::size_t width = s.has_width ? static_cast<std::size_t>(s.width) : 0;
    if (runes < width && !s.minus) out.append(width - runes, s.zero ? '0' : ' ');
    if (quote) out.push_back(quote);
    out += text;
    if (quote) out.push_back(quote);
    if (runes < width && s.minus) out.append(width - runes, ' ');
    return true;
}

// Prints v as d asks when v is of the kind d expects; false otherwise.
bool print_fast(std::string& out, const PreparedFormat::Directive& d, const Value& v) {
    const Settings& s = d.s;
    char buf[3 * kFastWidth + 8];
    char* digits = buf + kFastWidth + 2;
    switch (d.fast) {
        case Fast::None: return false;
        case Fast::Decimal:
        case Fast::Hex:
        case Fast::HexUpper: {
            if (v.kind() != Kind::Int) {
                // %v of a string prints as %s.
                if (d.fast == Fast::Decimal && d.verb == 'v' && v.kind() == Kind::String) break;
                return false;
            }
            const bool neg = v.i < 0;
            const std::uint64_t mag = neg ? 0 - static_cast<std::uint64_t>(v.i) : static_cast<std::uint64_t>(v.i);
            auto r = std::to_chars(digits, digits + 24, mag, d.fast == Fast::Decimal ? 10 : 16);
            if (d.fast == Fast::HexUpper)
                for (char* c = digits; c < r.ptr; ++c)
                    if (*c >= 'a') *c = static_cast<char>(*c - 'a' + 'A');
            const char sign = neg ? '-' : s.plus ? '+' : s.space ? ' ' : 0;
            append_number(out, s, sign, digits, static_cast<std::size_t>(r.ptr - digits));
            return true;
        }
        case Fast::Text:
            if (v.kind() == Kind::String) break;
            if (v.kind() == Kind::Bool && d.verb == 'v') return print_fast_text(out, s, v.b ? "true" : "false", 0);
            return false;
        case Fast::Truth:
            if (v.kind() != Kind::Bool) return false;
            return print_fast_text(out, s, v.b ? "true" : "false", 0);
        case Fast::Quoted: {
            if (v.kind() != Kind::String || !printing::quotes_as_is(v.str())) return false;
            return print_fast_text(out, s, v.str(), '"');
        }
        case Fast::Fixed:
        case Fast::Exponent:
        case Fast::ExponentUpper: {
            if (v.kind() != Kind::Float || !std::isfinite(v.d)) return false;
            const double mag = std::fabs(v.d);
            char* end = d.fast == Fast::Fixed ? write_fixed_digits(digits, mag, s.prec)
                                              : write_exponent_digits(digits, mag, s.prec, d.fast == Fast::ExponentUpper);
            if (!end) return false;
            const char sign = std::signbit(v.d) ? '-' : s.plus ? '+' : s.space ? ' ' : 0;
            append_number(out, s, sign, digits, static_cast<std::size_t>(end - digits));
            return true;
        }
    }
    return print_fast_text(out, s, v.str(), 0);
}

void append_verb_mark(std::string& out, char32_t verb, std::string_view what) {
    out += "%!";
    append_rune(out, verb);
    out += what;
}

// The scanner. Sink:
//   text(s)            literal output (runs, "%" of "%%", the %!(...) marks
//                      that do not depend on the arguments)
//   index(f, i, good)  an argument index "[n]" at f[i]: consumed (true) or
//                      absent (false); good cleared when n is out of range
//   star(n)            the int operand of '*'; false when there is none
//   operand(s, verb)   the next argument printed with verb under s
//   bad_index(verb)    the directive's argument index was bad
template <class Sink>
void scan_format(std::string_view f, Sink& sink) {
    for (std::size_t i = 0; i < f.size();) {
        std::size_t lit = f.find('%', i);
        if (lit == std::string_view::npos) lit = f.size();
        if (lit > i) sink.text(f.substr(i, lit - i));
        i = lit;
        if (i >= f.size()) break;
        ++i;  // past '%'
        Settings s;
        bool good_index = true;

        for (; i < f.size(); ++i) {
            char c = f[i];
            if (c == '#') s.sharp = true;
            else if (c == '0') s.zero = !s.minus;
            else if (c == '+') s.plus = true;
            else if (c == '-') {
                s.minus = true;
                s.zero = false;
            } else if (c == ' ') s.space = true;
            else break;
        }

        // An index may stand before '*' or the verb, not before a written
        // width or precision.
        bool after_index = sink.index(f, i, good_index);
        if (i < f.size() && f[i] == '*') {
            ++i;
            after_index = false;
            int w = 0;
            s.has_width = sink.star(w);
            if (!s.has_width) sink.text("%!(BADWIDTH)");
            if (w < 0) {
                w = -w;
                s.minus = true;
                s.zero = false;
            }
            s.width = w;
        } else {
            std::size_t k = i;
            int w = 0;
            if (read_number(f, k, w)) {
                s.has_width = true;
                s.width = w;
                if (after_index) good_index = false;
            } else if (k > i) {
                sink.text("%!(BADWIDTH)");
            }
            i = k;
        }

        if (i + 1 < f.size() && f[i] == '.') {  // a final '.' is the verb
            ++i;
            if (after_index) good_index = false;
            after_index = sink.index(f, i, good_index);
            if (i < f.size() && f[i] == '*') {
                ++i;
                after_index = false;
                int p = 0;
                s.has_prec = sink.star(p);
                if (p < 0) {
                    p = 0;
                    s.has_prec = false;
                }
                if (!s.has_prec) sink.text("%!(BADPREC)");
                s.prec = p;
            } else {
                std::size_t k = i;
                int p = 0;
                if (!read_number(f, k, p) && k > i) sink.text("%!(BADPREC)");
                s.has_prec = true;
                s.prec = p;
                i = k;
            }
        }

        if (!after_index) sink.index(f, i, good_index);
        if (i >= f.size()) {
            sink.text("%!(NOVERB)");
            break;
        }
        std::size_t w = 0;
        char32_t verb = decode_rune(f, i, w);
        i += w;

        if (verb == '%') {
            sink.text("%");
            continue;
        }
        if (!good_index) {
            sink.bad_index(verb);
            continue;
        }
        if (verb == 'v') {
            s.sharp_v = s.sharp;
            s.sharp = false;
            s.plus_v = s.plus;
            s.plus = false;
        }
        sink.operand(s, verb);
    }
}

// Run time: each directive prints its operand at once.
class PrintingSink {
public:
    PrintingSink(std::string& out, std::span<const Value> args) : out_(out), printer_(out), args_(args) {}

    void text(std::string_view s) { out_ += s; }

    bool index(std::string_view f, std::size_t& i, bool& good) {
        if (i >= f.size() || f[i] != '[') return false;
        reordered_ = true;
        std::size_t close = f.find(']', i + 1);
        if (close == std::string_view::npos) {
            good = false;
            i = f.size();
            return true;
        }
        std::size_t k = i + 1;
        int n = 0;
        bool ok = read_number(f, k, n) && k == close;
        if (!ok || n < 1 || static_cast<std::size_t>(n) > args_.size()) good = false;
        else next_ = static_cast<std::size_t>(n - 1);
        i = close + 1;
        return true;
    }

    bool star(int& n) {
        if (next_ >= args_.size()) {
            ++next_;
            return false;
        }
        const Value& a = args_[next_++];
        if (a.kind() != Kind::Int) return false;
        if (a.i > 1000000 || a.i < -1000000) return false;
        n = static_cast<int>(a.i);
        return true;
    }

    void operand(const Settings& s, char32_t verb) {
        if (next_ >= args_.size()) append_verb_mark(out_, verb, "(MISSING)");
        else printer_.write_operand(s, args_[next_++], verb);
    }

    void bad_index(char32_t verb) { append_verb_mark(out_, verb, "(BADINDEX)"); }

    void finish() {
        if (!reordered_ && next_ < args_.size()) printer_.write_extra(args_.subspan(next_));
    }

private:
    std::string& out_;
    Printer printer_;
    std::span<const Value> args_;
    std::size_t next_ = 0;
    bool reordered_ = false;
};

// Preparation: records the runs and directives. A format that takes widths
// or argument positions from its arguments ('*', "[n]") cannot be read
// ahead of them: refused.
class RecordingSink {
public:
    explicit RecordingSink(PreparedFormat& f) : f_(f) {}

    void text(std::string_view s) { f_.text += s; }

    bool index(std::string_view f, std::size_t& i, bool&) {
        if (i >= f.size() || f[i] != '[') return false;
        refused = true;
        i = f.size();
        return true;
    }

    bool star(int&) {
        refused = true;
        return false;
    }

    void operand(const Settings& s, char32_t verb) {
        f_.directives.push_back({run_start_, here() - run_start_, verb, fast_kind(s, verb), s});
        run_start_ = here();
    }

    void bad_index(char32_t) { refused = true; }

    void finish() {
        f_.tail_from = run_start_;
        f_.tail_len = here() - run_start_;
    }

    bool refused = false;

private:
    std::uint32_t here() const { return static_cast<std::uint32_t>(f_.text.size()); }

    PreparedFormat& f_;
    std::uint32_t run_start_ = 0;
};

}  // namespace

void format_printf(std::string& out, std::string_view format, std::span<const Value> args) {
    PrintingSink sink(out, args);
    scan_format(format, sink);
    sink.finish();
}

PreparedFormatPtr prepare_format(std::string_view format) {
    if (format.size() > 0xFFFFFF) return nullptr;
    auto f = std::make_unique<PreparedFormat>();
    RecordingSink sink(*f);
    scan_format(format, sink);
    if (sink.refused) return nullptr;
    sink.finish();
    return PreparedFormatPtr(f.release());
}

void format_prepared(std::string& out, const PreparedFormat& f, std::span<const Value> args) {
    Printer printer(out);
    const char* text = f.text.data();
    std::size_t next = 0;
    for (const auto& d : f.directives) {
        if (d.len) out.append(text + d.from, d.len);
        if (next >= args.size()) {
            append_verb_mark(out, d.verb, "(MISSING)");
            continue;
        }
        const Value& v = args[next++];
        if (!print_fast(out, d, v)) printer.write_operand(d.s, v, d.verb);
    }
    if (f.tail_len) out.append(text + f.tail_from, f.tail_len);
    if (next < args.size()) printer.write_extra(args.subspan(next));
}

}  // namespace tmpl
