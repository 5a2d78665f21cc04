// tmpl/format_scan.cpp: reading printf formats. A format is a sequence of
// literal runs and directives; read_directive turns the text of one
// directive into a Directive record (its flags, where its width, precision
// and operand come from, its verb), and run_directive carries a record out
// against the arguments. format_printf reads and runs one directive after
// another; prepare_format keeps the records of a constant format, so that
// each call only runs them.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "tmpl/format.hpp"
#include "tmpl/format_printer.hpp"
#include "tmpl/utf8.hpp"

namespace tmpl {

using printing::Printer;
using printing::Settings;

namespace {

// An argument position "[n]" as read: none, malformed (no number within
// the limit between the brackets, or no closing bracket), or n (n = 0 and n
// past the arguments are out of range when the directive runs).
constexpr int kNoIndex = -2;
constexpr int kBadIndex = -1;

// One directive as written: '%', flags, [n], width, '.', [n], precision,
// [n], verb. The flags and a written width and precision are the operand's
// settings as they stand. An index moves the argument position where it
// stands, so each is kept in its place; the star of a width or precision
// and then the verb take the argument at the position reached.
struct Directive {
    Settings s;                      // flags, written width and precision (%v's '#', '+' as Go syntax, names)
    bool width_star = false;         // the width, and the precision, from an argument
    bool prec_star = false;
    int index[3] = {kNoIndex, kNoIndex, kNoIndex};  // after the flags, after '.', before the verb
    bool misplaced = false;          // an index before a written width or before '.'
    bool reordered = false;          // some '[' was read: leftover arguments are not reported
    char32_t verb = 0;               // 0: the format ended first (NOVERB)

    bool plain() const { return !reordered && !width_star && !prec_star; }  // s is all there is
};

constexpr int kNumberLimit = 1000000;

// The decimal digits at f[i] (their count, 0 when there are none) and their
// value n. A number that has grown past the limit while more digits follow
// is too large.
std::size_t read_decimal(std::string_view f, std::size_t i, int& n, bool& too_large) {
    std::size_t k = i;
    n = 0;
    too_large = false;
    for (; k < f.size() && f[k] >= '0' && f[k] <= '9'; ++k) {
        if (n > kNumberLimit) too_large = true;
        else n = n * 10 + (f[k] - '0');
    }
    return k - i;
}

// The argument position "[n]" at f[i] (a '['): advances i past it. An
// unclosed bracket is malformed, and what follows it is read as if it were
// not there.
int read_index(std::string_view f, std::size_t& i) {
    const std::size_t close = f.find(']', i + 1);
    if (close == std::string_view::npos) {  // only the '[' is taken
        ++i;
        return kBadIndex;
    }
    int n = 0;
    bool too_large = false;
    const std::size_t digits = read_decimal(f, i + 1, n, too_large);
    const bool number = digits > 0 && i + 1 + digits == close && !too_large;
    i = close + 1;
    return number ? n : kBadIndex;
}

// What stands where a width or precision may: a star, digits (too large
// ones included), or nothing.
enum class Amount : std::uint8_t { None, Star, Written, TooLarge };

Amount read_amount(std::string_view f, std::size_t& i, int& value) {
    if (i < f.size() && f[i] == '*') {
        ++i;
        return Amount::Star;
    }
    bool too_large = false;
    const std::size_t digits = read_decimal(f, i, value, too_large);
    i += digits;
    return too_large ? Amount::TooLarge : digits ? Amount::Written : Amount::None;
}

// Reads the directive after a '%' at f[at - 1] into d; returns the position
// after it. A written number that is too large takes the rest of the format,
// and the directive then has no verb.
std::size_t read_directive(std::string_view f, std::size_t at, Directive& d) {
    std::size_t i = at;
    for (; i < f.size(); ++i) {
        const char c = f[i];
        if (c == '#') d.s.sharp = true;
        else if (c == '+') d.s.plus = true;
        else if (c == ' ') d.s.space = true;
        else if (c == '-') d.s.minus = true;
        else if (c == '0') d.s.zero = true;
        else break;
    }
    if (d.s.minus) d.s.zero = false;  // '-' pads with spaces whatever the order

    // Most directives have no index: the test for one stays here.
    auto index_here = [&] {
        if (i >= f.size() || f[i] != '[') return kNoIndex;
        d.reordered = true;
        return read_index(f, i);
    };
    // `indexed`: the last thing read was an index holding a number. A
    // written width may not follow one, nor may '.', and no second index
    // does (its '[' is the verb). After a malformed index one may.
    d.index[0] = index_here();
    bool indexed = d.index[0] >= 0;
    switch (read_amount(f, i, d.s.width)) {
        case Amount::TooLarge: return f.size();
        case Amount::Star: d.width_star = true; indexed = false; break;
        case Amount::Written: d.s.has_width = true; d.misplaced |= indexed; break;
        case Amount::None: break;
    }
    if (i + 1 < f.size() && f[i] == '.') {  // a '.' that ends the format is the verb
        ++i;
        d.misplaced |= indexed;
        d.index[1] = index_here();
        indexed = d.index[1] >= 0;
        switch (read_amount(f, i, d.s.prec)) {
            case Amount::TooLarge: return f.size();
            case Amount::Star: d.prec_star = true; indexed = false; break;
            case Amount::Written:
            case Amount::None: d.s.has_prec = true; break;  // "%.d": precision 0
        }
    }
    if (!indexed) d.index[2] = index_here();
    if (i >= f.size()) return i;
    std::size_t w = 0;
    d.verb = decode_rune(f, i, w);
    if (d.verb == 'v') {  // %#v and %+v: Go syntax and field names
        d.s.sharp_v = d.s.sharp;
        d.s.plus_v = d.s.plus;
        d.s.sharp = d.s.plus = false;
    }
    return i + w;
}

}  // namespace

// A format read once: its literal runs (one after another in text) and
// its directives' records in order.
class PreparedFormat {
public:
    struct Step {
        std::uint32_t from, len;  // the literal run before it, in text
        Directive d;
    };
    std::string text;
    std::vector<Step> steps;
    std::uint32_t tail_from = 0, tail_len = 0;  // the run after the last directive
};

void PreparedFormatDeleter::operator()(const PreparedFormat* f) const { delete f; }

namespace {

void append_verb_mark(std::string& out, char32_t verb, std::string_view what) {
    out += "%!";
    append_rune(out, verb);
    out += what;
}

// The arguments of one call and the position the directives have reached.
struct Cursor {
    std::span<const Value> args;
    std::size_t next = 0;
    bool reordered = false;
    bool bad = false;  // the directive being run has a bad index

    void move_to(int index) {
        if (index == kNoIndex) return;
        if (index == kBadIndex || index == 0 || static_cast<std::size_t>(index) > args.size()) bad = true;
        else next = static_cast<std::size_t>(index - 1);
    }
    // The int argument of a '*', within the number limit; false when there
    // is none.
    bool take_amount(int& n) {
        if (next >= args.size()) return false;
        const Value& a = args[next++];
        if (a.type_kind() != Kind::Int || a.i > kNumberLimit || a.i < -kNumberLimit) return false;
        n = static_cast<int>(a.i);
        return true;
    }
};

// The settings a directive's operand is printed under, the arguments of
// its stars taken (their complaints written to out).
Settings settings_of(const Directive& d, Cursor& c, std::string& out) {
    if (d.plain()) return d.s;
    Settings s = d.s;
    c.move_to(d.index[0]);
    if (d.width_star) {
        int w = 0;
        if (c.take_amount(w)) {
            s.has_width = true;
            s.width = w < 0 ? -w : w;
            if (w < 0) {  // a negative width pads on the right
                s.minus = true;
                s.zero = false;
            }
        } else {
            out += "%!(BADWIDTH)";
        }
    }
    c.move_to(d.index[1]);
    if (d.prec_star) {
        int p = 0;
        if (c.take_amount(p) && p >= 0) {
            s.has_prec = true;
            s.prec = p;
        } else {
            out += "%!(BADPREC)";
        }
    }
    c.move_to(d.index[2]);
    return s;
}

// Carries out one directive: its complaints, then its operand.
void run_directive(const Directive& d, Cursor& c, Printer& printer, std::string& out) {
    c.bad = d.misplaced;
    c.reordered |= d.reordered;
    const Settings s = settings_of(d, c, out);
    if (d.verb == 0) out += "%!(NOVERB)";
    else if (d.verb == '%') out.push_back('%');
    else if (c.bad) append_verb_mark(out, d.verb, "(BADINDEX)");
    else if (c.next >= c.args.size()) append_verb_mark(out, d.verb, "(MISSING)");
    else printer.write_operand(s, c.args[c.next++], d.verb);
}

// Calls run(d) for each directive of f and text(run) for each literal run.
template <class Text, class Run>
void each_part(std::string_view f, Text&& text, Run&& run) {
    for (std::size_t i = 0; i < f.size();) {
        const std::size_t pct = f.find('%', i);
        if (pct != i) text(f.substr(i, std::min(pct, f.size()) - i));
        if (pct == std::string_view::npos) return;
        Directive d;
        i = read_directive(f, pct + 1, d);
        run(d);
    }
}

}  // namespace

void format_printf(std::string& out, std::string_view format, std::span<const Value> args) {
    Printer printer(out);
    Cursor c{args};
    each_part(
        format, [&](std::string_view run) { out += run; },
        [&](const Directive& d) { run_directive(d, c, printer, out); });
    if (!c.reordered && c.next < args.size()) printer.write_extra(args.subspan(c.next));
}

PreparedFormatPtr prepare_format(std::string_view format) {
    if (format.size() > 0xFFFFFF) return nullptr;
    auto f = std::make_unique<PreparedFormat>();
    std::uint32_t run_from = 0;
    auto here = [&] { return static_cast<std::uint32_t>(f->text.size()); };
    each_part(
        format, [&](std::string_view run) { f->text += run; },
        [&](const Directive& d) {
            if (d.verb == '%' && d.plain()) {  // "%%" is literal text
                f->text.push_back('%');
                return;
            }
            PreparedFormat::Step step{run_from, here() - run_from, d};
            f->steps.push_back(step);
            run_from = here();
        });
    f->tail_from = run_from;
    f->tail_len = here() - run_from;
    return PreparedFormatPtr(f.release());
}

void format_prepared(std::string& out, const PreparedFormat& f, std::span<const Value> args) {
    Printer printer(out);
    Cursor c{args};
    const char* text = f.text.data();
    for (const auto& step : f.steps) {
        if (step.len) out.append(text + step.from, step.len);
        run_directive(step.d, c, printer, out);
    }
    if (f.tail_len) out.append(text + f.tail_from, f.tail_len);
    if (!c.reordered && c.next < args.size()) printer.write_extra(args.subspan(c.next));
}

}  // namespace tmpl
