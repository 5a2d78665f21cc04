// Printing, the built-in functions and the HTML escapers against the
// reference engine's outputs recorded by regen.py (printf.txt, builtins.txt,
// escapers.txt), plus the value kinds JSON data cannot carry.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tmpl/value.hpp"
#include "tmpl/builtins.hpp"
#include "tmpl/float_text.hpp"
#include "tmpl/format.hpp"
#include "tmpl/html/byte_scan.hpp"
#include "tmpl/html/escapers.hpp"

// The execution state behind CallContext, as these tests need it.
namespace tmpl {
// Backs CallContext with the least a built-in needs: storage for texts it returns and a working
// buffer. Views handed out by keep() are valid only while this object lives.
struct ExecState {
    // A deque does not move its elements when it grows at the end. In a vector, growth would
    // relocate short strings together with their inline bytes and leave earlier views dangling.
    std::deque<std::string> kept;
    std::string scratch;
};
// Copies s and returns a view of the copy, so a built-in can return text built in a local
// variable.
std::string_view CallContext::keep(std::string_view s) { return state->kept.emplace_back(s); }
// There is one buffer per state and every request empties it, so text from an earlier request is
// gone after the next one unless it went through keep().
std::string& CallContext::scratch() {
    state->scratch.clear();
    return state->scratch;
}
struct CallFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Leaves the built-in by exception, so code after a fail() call does not run; call_builtin turns
// the exception into the "error: " text.
void CallContext::fail(std::string text) { throw CallFailed(text); }
}  // namespace tmpl

namespace {

using tmpl::Json;
using tmpl::Value;

// Copies the element recursively into a Json that owns its strings, because the parser reuses its
// memory on the next parse.
Json to_json(simdjson::dom::element e) {
    Json j;
    switch (e.type()) {
        // Null sets nothing: a default Json already stands for null.
        case simdjson::dom::element_type::NULL_VALUE: break;
        case simdjson::dom::element_type::BOOL: j.t = Json::T::Bool; j.b = bool(e); break;
        case simdjson::dom::element_type::INT64: j.t = Json::T::Int; j.i = int64_t(e); break;
        // simdjson reports this type only for integers too large for int64, so they become doubles
        // and may lose their low digits.
        case simdjson::dom::element_type::UINT64: j.t = Json::T::Float; j.d = double(uint64_t(e)); break;
        case simdjson::dom::element_type::DOUBLE: j.t = Json::T::Float; j.d = double(e); break;
        case simdjson::dom::element_type::STRING: j.t = Json::T::String; j.s = std::string(std::string_view(e)); break;
        case simdjson::dom::element_type::ARRAY:
            j.t = Json::T::Array;
            for (auto x : simdjson::dom::array(e)) j.a.push_back(to_json(x));
            break;
        case simdjson::dom::element_type::OBJECT:
            j.t = Json::T::Object;
            // Assigning through the key means that of duplicate keys the last one wins.
            for (auto [k, x] : simdjson::dom::object(e)) j.o[std::string(k)] = to_json(x);
            break;
    }
    return j;
}

// Records of a case file: "## KEY: VALUE" lines, then the body up to "## end".
struct Record {
    // Kept as a list in file order, not as a map, since the position carries meaning: the escaper
    // cases read the first key and the built-in cases look at the last one.
    std::vector<std::pair<std::string, std::string>> heads;
    std::string body;
    // Returns the value of the first head with this key, or an empty string when there is none.
    std::string head(std::string_view key) const {
        for (auto& [k, v] : heads)
            if (k == key) return v;
        return {};
    }
};

std::vector<Record> read_cases(const std::string& file) {
    // Binary mode keeps the recorded bytes exact. A file that cannot be opened reads as empty and
    // yields no records, which the count check in expect_reference reports.
    std::ifstream in(std::string(LEAF_CASES) + "/" + file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    std::vector<Record> out;
    std::size_t i = 0;
    while (i < text.size()) {
        Record r;
        // Consumes head lines until one does not start with "## ". Only the first ": " splits a
        // line, so values may contain more of them; a line without it is a bare key, as with the
        // "error" head.
        while (text.compare(i, 3, "## ") == 0) {
            std::size_t nl = text.find('\n', i);
            std::string line = text.substr(i + 3, nl - i - 3);
            std::size_t colon = line.find(": ");
            if (colon == std::string::npos) r.heads.emplace_back(line, "");
            else r.heads.emplace_back(line.substr(0, colon), line.substr(colon + 2));
            i = nl + 1;
        }
        // The search starts one byte early, on the line end of the last head, so that an empty
        // body is found too. There end is i - 1, and the test on the next line gives an empty
        // string instead of a wrapped length.
        std::size_t end = text.find("\n## end\n", i - 1);
        if (end == std::string::npos) break;
        r.body = end >= i ? text.substr(i, end - i) : std::string();
        // Eight is the length of "\n## end\n". The line end before "## end" belongs to the marker,
        // so a body that ends in a line end must have an extra one in the file.
        i = end + 8;
        out.push_back(std::move(r));
    }
    return out;
}

// JSON texts turned into values that stay alive for the test.
struct Values {
    // Each parse overwrites the document of the one before, so anything still needed must be
    // copied out first.
    simdjson::dom::parser parser;
    // A deque, so that growing it leaves the addresses of earlier elements unchanged for the
    // values made from them.
    std::deque<Json> kept;
    // Arguments read from data fields: values of interface {} slots.
    std::vector<Value> args(const std::string& list_json) {
        auto doc = parser.parse(list_json);
        std::vector<Value> out;
        for (auto e : simdjson::dom::array(doc.value())) {
            // JSON has no way to write an absent argument, so this string stands for it. A case
            // therefore cannot pass the literal string "$missing".
            if (e.is_string() && std::string_view(e) == "$missing") {
                out.push_back(Value{});
                continue;
            }
            Value v = tmpl::make_json(kept.emplace_back(to_json(e)));
            // Marks the value as coming out of an interface slot; a null needs the second mark as
            // well, to be a nil held by such a slot.
            v.set_iface(true);
            if (v.holds_nil()) v.set_nil_iface(true);
            out.push_back(v);
        }
        return out;
    }
};

std::string printable(const std::string& s) {
    std::string out;
    // Reading as unsigned char matters: as a signed char, bytes from 0x80 up would be negative,
    // compare below 0x20 and be escaped, breaking UTF-8 text. A line end comes out as \x0a.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// One case of a file as it came out: what was run, the reference's bytes
// and ours.
struct Outcome {
    std::string what, want, got;
};

// Runs every record of a case file (at least `at_least` of them) through
// `run` and reports the first 40 whose output differs from the reference's.
template <class Run>
void expect_reference(const std::string& file, std::size_t at_least, Run run) {
    // Shared by all records of the file, so argument values remain usable until the last record is
    // done.
    Values vals;
    auto cases = read_cases(file);
    // Guards against a missing or cut-off file passing with nothing tested. The comparison is
    // strict: with 50 given, 51 records are needed.
    ASSERT_GT(cases.size(), at_least) << file;
    int bad = 0;
    for (const Record& r : cases) {
        Outcome o = run(r, vals);
        // The counter advances on every mismatch while only the first 40 are printed, so the final
        // check still reports the full number.
        if (o.got != o.want && ++bad <= 40)
            ADD_FAILURE() << o.what << "\n  want " << printable(o.want) << "\n  got  " << printable(o.got);
    }
    EXPECT_EQ(bad, 0) << file;
}

TEST(Printf, MatchesTheReference) {
    expect_reference("printf.txt", 50, [](const Record& r, Values& vals) {
        auto fmt = vals.parser.parse(r.head("format"));
        // The format must be copied before vals.args() runs on the next line, because that parses
        // again with the same parser and invalidates fmt.
        std::string format(std::string_view(fmt.value()));
        std::vector<Value> args = vals.args(r.head("args"));
        std::string out;
        tmpl::format_printf(out, format, args);
        // A format read once prints the same (formats with '*' or [n] are
        // not prepared).
        if (auto prepared = tmpl::prepare_format(format)) {
            std::string again;
            tmpl::format_prepared(again, *prepared, args);
            // A difference replaces the output, so the ordinary comparison with the recorded body
            // fails and shows what happened.
            if (again != out) out = "prepared format differs: " + again;
        } else if (format.find_first_of("*[") == std::string::npos) {
            // A refusal is accepted only when the format contains '*' or '['; for any other format
            // it has to fail the case.
            out = "not prepared";
        }
        return Outcome{"printf " + format + " " + r.head("args"), r.body, out};
    });
}

// Formats read once print what formats read on each call print: random
// directives (flags, argument positions, widths and precisions written or
// taken from arguments, every verb, bad forms) over
// operands of every kind, with too few and too many arguments.
TEST(Printf, PreparedFormatsPrintAsFormatsReadEachCall) {
    Values vals;
    // Covers both ends of int64, negative zero, a subnormal, a double near the top of the range,
    // invalid-looking text, containers, null and a missing argument. The values are made once and
    // live in vals for all rounds.
    std::vector<Value> pool = vals.args(
        "[0, -7, 42, 9223372036854775807, -9223372036854775808, 0.5, -2.25, -0.0, 1e21, 3.99951, 123456.789, 1e-7, "
        "2.5e-310, 1.5e308, \"\", \"h\u00e9llo\", \"\\u00e9\\u200b\", \"\\u00ff\\u00fe\", "
        "\"a\\\"b<\", \"\\t\\u0001\", true, null, [1, \"x\"], {\"k\": 2.5}, \"$missing\"]");
    const std::string verbs = "vdbcoOqxXUeEfFgGstTpwz%";
    const std::string flags = "#0+- ";
    // The fixed seed makes every run produce the same formats, so a reported failure can be
    // repeated.
    std::uint64_t seed = 12345;
    auto next = [&](std::uint64_t n) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of a generator modulo 2^64 repeat after short periods, so only the upper 31
        // bits are used. The result lies in 0 to n - 1, and n must not be zero.
        return (seed >> 33) % n;
    };
    int differ = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string format;
        std::size_t nverbs = 1 + next(4);
        for (std::size_t k = 0; k < nverbs; ++k) {
            if (next(3) == 0) format += "ab|";
            format += '%';
            for (std::size_t j = next(3); j > 0; --j) format += flags[next(flags.size())];
            // Positions run from 0 to 4. Counting starts at 1 and there may be fewer arguments, so
            // this yields valid and invalid positions alike.
            if (next(12) == 0) {
                format += '[';
                format += std::to_string(next(5));
                format += ']';
            }
            if (next(10) == 0) format += "*";
            else if (next(3) == 0) format += std::to_string(next(4) ? next(14) : next(80));
            // Appended to whatever width is already there, this makes widths far beyond any
            // sensible limit.
            if (next(20) == 0) format += "99999999";
            if (next(3) == 0) {
                format += '.';
                // Mostly a number from 0 to 19; otherwise usually nothing, leaving a bare dot, and
                // now and then a '*' that takes the precision from an argument.
                format += next(8) ? std::to_string(next(20)) : std::string(next(4) ? "" : "*");
            }
            if (next(12) == 0) {
                format += '[';
                format += std::to_string(next(5));
                format += ']';
            }
            format += verbs[next(verbs.size())];
        }
        if (next(10) == 0) format += "%";
        // Ends the format in the middle of a directive, with flag, width and dot but no verb.
        if (next(10) == 0) format += "%-5.";
        std::vector<Value> args;
        // The count ranges from 0 to nverbs + 1, so there can be too few arguments, enough, or one
        // too many.
        for (std::size_t j = next(nverbs + 2); j > 0; --j) args.push_back(pool[next(pool.size())]);
        auto prepared = tmpl::prepare_format(format);
        ASSERT_TRUE(prepared) << format;
        std::string want, got;
        tmpl::format_printf(want, format, args);
        tmpl::format_prepared(got, *prepared, args);
        if (got != want && ++differ <= 20) ADD_FAILURE() << format << "\n  want " << want << "\n  got  " << got;
    }
    EXPECT_EQ(differ, 0);
}

// Shortest %g laid out from one conversion is the plain or exponent form
// of to_chars: random doubles of every magnitude, halves and values next to
// them.
TEST(Printf, ShortestGIsThePlainOrExponentForm) {
    // Edges chosen by hand: zero, exact halves, values that round up to another digit, the
    // smallest subnormal and normal doubles, and 2^53 + 1, which a double cannot hold.
    std::vector<double> ds = {0.0, 0.5, 1.5, 2.5, 0.25, 0.125, 0.35, 9.96, 9.5, 99.95, 0.9999995, 1e-7,
                              5e-324, 2.2250738585072014e-308, 1e15, 1e17, 1.8e19, 9007199254740993.0};
    std::uint64_t seed = 99;
    auto next = [&] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return seed;
    };
    for (int k = 0; k < 20000; ++k) {
        // Three patterns of four keep sign and fraction but get a new exponent field of 983 to
        // 1082, which is 2^-40 to 2^59. The fourth keeps its random exponent and may be infinite
        // or NaN, which the finite check drops.
        std::uint64_t bits = next();
        // Exponents mostly near 1 (where printf's numbers live), some anywhere.
        if (k % 4) bits = (bits & 0x800FFFFFFFFFFFFFULL) | (std::uint64_t(1023 - 40 + next() % 100) << 52);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        ds.push_back(std::fabs(d));
        // The double just below a half: 3.2 rounds to 3, plus 0.5 is 3.5, and the next value
        // towards zero is 3.4999999999999996.
        ds.push_back(std::nextafter(std::round(std::fabs(d)) + 0.5, 0.0));
        // Rounds to a multiple of an eighth, so 3.2 becomes 26 / 8 = 3.25, which has few digits.
        // The bound keeps the multiplication by 8 from overflowing.
        if (std::fabs(d) < 1e300) ds.push_back(std::round(std::fabs(d) * 8) / 8);
    }
    int checked = 0;
    for (double d : ds) {
        // Shortest %g: the plain form while the exponent is in [-4, 6).
        std::string shortest;
        tmpl::append_decimal(shortest, d, 'g', -1);
        // The plain form needs the most room for tiny values, about 330 characters of leading
        // zeros and digits, so 400 suffices for any double.
        char sci[64], plain[400];
        auto rs = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
        auto rp = std::to_chars(plain, plain + sizeof plain, d, std::chars_format::fixed);
        *rs.ptr = 0;
        // to_chars writes no terminator, so the zero stored above is what lets strchr and atoi
        // stop. "1.5e+05" gives 5.
        const int exp = std::atoi(std::strchr(sci, 'e') + 1);
        // 100000 has exponent 5 and is written plain, while 1000000 has exponent 6 and becomes
        // "1e+06".
        std::string want = exp < -4 || exp >= 6 ? std::string(sci, rs.ptr) : std::string(plain, rp.ptr);
        ASSERT_EQ(shortest, want) << d << " %g";
        ++checked;
    }
    // Each of the 20000 rounds adds up to three values, so this fails if the filters above begin
    // to discard too many.
    EXPECT_GT(checked, 50000);
}

// What the executor does before a call: the argument rule, printf's string,
// and the conversion of a missing argument for interface {} parameters.
std::string call_builtin(const tmpl::Builtin& b, std::vector<Value> args) {
    std::size_t n = args.size();
    // For a variadic built-in fixed is the minimum count, otherwise the exact one. This check
    // comes first because the string check below reads args[0].
    if (b.variadic ? n < b.fixed : n != b.fixed)
        return "error: wrong number of args for " + std::string(b.name) + ": want " +
               (b.variadic ? "at least " : "") + std::to_string(b.fixed) + " got " + std::to_string(n);
    if (b.any_params)
        for (Value& v : args)
            if (v.holds_nil()) v.set_nil_iface(true);
    if (b.first_is_string && args[0].type_kind() != tmpl::Kind::String)
        return "error: wrong type for value; expected string; got " + std::string(tmpl::type_name(args[0]));
    // Declared outside the try block so that text held by the state outlives the result that may
    // refer to it.
    tmpl::ExecState st;
    tmpl::CallContext cx{&st};
    try {
        Value r = b.call(args, cx);
        // The same result twice, once for %T and once for %v, because each directive takes its own
        // argument.
        Value pr[2] = {r, r};
        std::string out;
        tmpl::format_printf(out, "%T|%v", pr);
        if (b.emit) {  // the fast path writes the same text
            std::string direct;
            b.emit(args, cx, direct);
            if (direct != r.str()) return "emit differs: " + direct;
        }
        return out;
    } catch (const tmpl::CallFailed& e) {
        return std::string("error: ") + e.what();
    }
}

TEST(Builtins, MatchTheReference) {
    expect_reference("builtins.txt", 100, [](const Record& r, Values& vals) {
        std::string what = r.head("call") + " " + r.head("args");
        // When the last head is "error" the body is an error message, and it gets the prefix that
        // call_builtin puts before failures.
        std::string want = r.heads.back().first == "error" ? "error: " + r.body : r.body;
        const tmpl::Builtin* b = tmpl::find_builtin(r.head("call"));
        if (b == nullptr) return Outcome{what, want, "no such built-in"};
        return Outcome{what, want, call_builtin(*b, vals.args(r.head("args")))};
    });
}

TEST(Builtins, TableIsComplete) {
    const char* names[] = {"and", "or", "not", "len", "index", "slice", "eq", "ne", "lt", "le",
                           "gt", "ge", "print", "printf", "println", "html", "js", "urlquery", "call"};
    ASSERT_EQ(tmpl::builtins().size(), std::size(names));
    for (std::size_t k = 0; k < std::size(names); ++k) {
        const tmpl::Builtin* b = tmpl::find_builtin(names[k]);
        ASSERT_NE(b, nullptr) << names[k];
        // Looking up by name and by id must lead to the same table entry, not merely to an equal
        // one.
        EXPECT_EQ(&tmpl::builtin(b->id), b);
        // The first two names, and and or, are the only lazy ones: they can settle their result
        // before the remaining arguments are evaluated.
        EXPECT_EQ(b->lazy, k < 2) << names[k];
    }
    EXPECT_EQ(tmpl::find_builtin("nope"), nullptr);
}

std::vector<tmpl::html::Escaper> parse_chain(const std::string& s) {
    std::vector<tmpl::html::Escaper> out;
    std::size_t start = 0;
    // The test is <= so that an empty name after a trailing comma is still looked at and rejected
    // as unknown.
    while (start <= s.size()) {
        std::size_t comma = s.find(',', start);
        std::string name = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        bool found = false;
        // Tries every enumerator by number, which relies on the values being contiguous from 0
        // with FnUrlquery as the last. An escaper added after it would not be found here.
        for (int k = 0; k <= static_cast<int>(tmpl::html::Escaper::FnUrlquery); ++k) {
            auto e = static_cast<tmpl::html::Escaper>(k);
            if (tmpl::html::escaper_name(e) == name) {
                out.push_back(e);
                found = true;
            }
        }
        if (!found) throw std::runtime_error("unknown escaper " + name);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

TEST(Escapers, MatchTheReference) {
    expect_reference("escapers.txt", 500, [](const Record& r, Values& vals) {
        auto chain = parse_chain(r.heads[0].first);
        // args() reads a JSON list, so the single value is wrapped in brackets.
        std::vector<Value> v = vals.args("[" + r.head("value") + "]");
        if (v[0].holds_nil()) v[0] = Value{};  // a piped nil
        std::string out;
        // Only the first escaper sees the value itself; each later one works on the text produced
        // by the one before.
        tmpl::html::apply(chain[0], v, out);
        for (std::size_t k = 1; k < chain.size(); ++k) {
            std::string next;
            tmpl::html::apply_to_text(chain[k], out, next);
            out.swap(next);
        }
        // The whole chain in one call appends the same bytes.
        std::string whole = "<", a = "stale", b = "stale";
        tmpl::html::apply_chain(chain, v, whole, a, b);
        EXPECT_EQ(whole, "<" + out) << "apply_chain of " << r.heads[0].first << " of " << r.head("value");
        return Outcome{r.heads[0].first + " of " + r.head("value"), r.body, out};
    });
}

// ---- the block scan of the escapers against a plain reading of the table

using tmpl::html::ByteFlags;

// Both ends of a range are included. The counter is an int because an 8-bit one would wrap at 0xff
// and never finish a range that reaches it.
constexpr ByteFlags flag_ranges(std::initializer_list<std::pair<int, int>> ranges) {
    ByteFlags f{};
    for (auto [lo, hi] : ranges)
        for (int c = lo; c <= hi; ++c) f[static_cast<std::size_t>(c)] = 1;
    return f;
}
// Every shape of range the scan tests differently: single bytes, aligned
// blocks, ranges from 0 and to 255, others; none and all.
constexpr ByteFlags kSingles = tmpl::html::flags_for("\"&<>");
constexpr ByteFlags kShapes = flag_ranges({{0, 0x20}, {0x26, 0x27}, {0x30, 0x3f}, {0x41, 0x5a}, {0x7b, 0xff}});
constexpr ByteFlags kGaps = flag_ranges({{0x25, 0x29}, {0x3c, 0x3c}, {0x3e, 0x3e}, {0x80, 0xbf}});
// Many ranges, none of them over letters, digits, - . / : _ (a URL's).
constexpr ByteFlags kManyRanges = flag_ranges({{0, 0x20}, {0x22, 0x22}, {0x25, 0x29}, {0x2b, 0x2b}, {0x3c, 0x3c},
                                               {0x3e, 0x3e}, {0x5c, 0x5c}, {0x5e, 0x5e}, {0x60, 0x60},
                                               {0x7b, 0x7d}, {0x7f, 0xff}});
constexpr ByteFlags kNone{};
constexpr ByteFlags kAll = flag_ranges({{0, 0xff}});

// Every length to 40, every byte at every position (and a second one three
// bytes on) in clean text of `clean`, against the table read byte by byte.
template <const ByteFlags& F>
int scan_disagreements(const char* name, int clean) {
    int bad = 0;
    // Up to 40 covers texts shorter than 16 bytes, two full groups of 16, and a remainder of 8.
    for (std::size_t len = 0; len <= 40; ++len) {
        // Exactly len bytes on the heap, so that ASan sees any read past them.
        auto buf = std::make_unique<char[]>(len + 1);
        char* text = buf.get() + 1;  // and not 16-byte aligned
        // The position equal to len plants no byte, so it tests wholly clean text; the break below
        // runs it once instead of 256 times.
        for (std::size_t pos = 0; pos <= len; ++pos) {
            for (int b = 0; b < 256; ++b) {
                std::memset(text, clean, len);
                if (pos < len) text[pos] = static_cast<char>(b);
                // The second byte is the complement of the first, so when b is clean the first
                // flagged byte may be three places on: 0x41 is followed by 0xbe.
                if (pos + 3 < len) text[pos + 3] = static_cast<char>(255 - b);
                std::string_view s(text, len);
                std::size_t want = tmpl::html::first_flagged_by_table(F, s);
                std::size_t got = tmpl::html::first_flagged<F>(s);
                if (got != want && ++bad <= 10)
                    ADD_FAILURE() << name << ": length " << len << ", byte " << b << " at " << pos << " in "
                                  << clean << "s: want " << want << ", got " << got;
                if (pos == len) break;
            }
        }
    }
    return bad;
}

template <const ByteFlags& F>
void expect_scan_agrees(const char* name) {
    // Finds a filler byte the table does not flag. For kAll there is none and the search stops at
    // 255, which is flagged, so there every non-empty text must report position 0.
    int first_clean = 0;
    while (first_clean < 255 && F[static_cast<std::size_t>(first_clean)]) ++first_clean;
    EXPECT_EQ(scan_disagreements<F>(name, first_clean), 0) << name;
    // Repeats the scan over letters, the usual content of real text, unless the table flags 'a',
    // as kAll does.
    if (!F['a']) {
        EXPECT_EQ(scan_disagreements<F>(name, 'a'), 0) << name << " (in letters)";
    }
}

TEST(Escapers, BlockScanFindsTheFirstFlaggedByte) {
    expect_scan_agrees<kSingles>("singles");
    expect_scan_agrees<kShapes>("shapes");
    expect_scan_agrees<kGaps>("gaps");
    expect_scan_agrees<kManyRanges>("many ranges");
    expect_scan_agrees<kNone>("none");
    expect_scan_agrees<kAll>("all");
}

// ---- kinds that JSON data cannot carry: typed literals, records, pointers

struct Card {
    std::string Name;
    std::int64_t Weight;
};
// The pointer only selects the overload by type and is not read. The descriptions are static
// because the caller keeps a pointer to them, and the field order decides the printed order, as in
// "{bulba 69}".
const tmpl::TypeDesc* template_type(const Card*) {
    static const tmpl::FieldDesc f[] = {tmpl::field<&Card::Name>("Name"),
                                              tmpl::field<&Card::Weight>("Weight")};
    static const tmpl::TypeDesc t{tmpl::Kind::Struct, "main.Card", f};
    return &t;
}

TEST(Printf, LiteralKindsRecordsAndPointers) {
    // A complex value is read from two adjacent doubles, real part first: (1.5-2i).
    static const double z[2] = {1.5, -2};
    Value cplx = tmpl::make_ref(tmpl::complex128_type(), z);
    Card card{"bulba", 69};
    Value rec = tmpl::make_value(card);
    static const tmpl::TypeDesc* ptr = tmpl::pointer_type(template_type(&card), "*main.Card");
    Value p = tmpl::make_ref(ptr, &card);
    Value nilp = tmpl::make_ref(ptr, nullptr);
    // The int32 type makes the number 120 print as x under %c while %v still prints 120.
    Value rune = tmpl::make_int('x', tmpl::int32_type());
    struct Case {
        std::string format;
        std::vector<Value> args;
        std::string want;
    } cases[] = {
        {"%v|%d|%T|%s", {tmpl::make_int(5), tmpl::make_int(5), tmpl::make_int(5),
                         tmpl::make_int(5)}, "5|5|int|%!s(int=5)"},
        {"%v|%T|%c|%q", {rune, rune, rune, rune}, "120|int32|x|'x'"},
        {"%v|%.2f|%T|%d", {cplx, cplx, cplx, cplx}, "(1.5-2i)|(1.50-2.00i)|complex128|%!d(complex128=(1.5-2i))"},
        {"%v|%+v|%#v|%T|%s|%d", {rec, rec, rec, rec, rec, rec},
         "{bulba 69}|{Name:bulba Weight:69}|main.Card{Name:\"bulba\", Weight:69}|main.Card|{bulba %!s(int64=69)}|{%!d(string=bulba) 69}"},
        {"%v|%+v|%T|%s|%x", {p, p, p, p, p},
         "&{bulba 69}|&{Name:bulba Weight:69}|*main.Card|&{bulba %!s(int64=69)}|&{62756c6261 45}"},
        {"%v|%T|%d|%s|%x|%p", {nilp, nilp, nilp, nilp, nilp, nilp}, "<nil>|*main.Card|0|%!s(*main.Card=<nil>)|0|0x0"},
        {"%v", {tmpl::make_float(1e6)}, "1e+06"},
    };
    // With %x a record is formatted field by field: "bulba" becomes its bytes 62756c6261 and 69
    // becomes 45.
    for (auto& c : cases) {
        std::string out;
        tmpl::format_printf(out, c.format, c.args);
        EXPECT_EQ(out, c.want) << c.format;
    }
    std::string out;
    tmpl::format_value(out, rec);
    EXPECT_EQ(out, "{bulba 69}");
}

TEST(Escapers, PrintAPointersRecord) {
    Card card{"ivy<saur", 130};
    static const tmpl::TypeDesc* ptr = tmpl::pointer_type(template_type(&card), "*main.Card");
    Value p[1] = {tmpl::make_ref(ptr, &card)};
    std::string out;
    // Unlike printf's %v, the escaper prints the record without the leading '&' of a pointer, then
    // escapes '<' as &lt;.
    tmpl::html::apply(tmpl::html::Escaper::Text, p, out);
    EXPECT_EQ(out, "{ivy&lt;saur 130}");
    out.clear();
    tmpl::html::apply(tmpl::html::Escaper::JsValue, p, out);
    EXPECT_EQ(out, "{\"Name\":\"ivy\\u003csaur\",\"Weight\":130}");
}

TEST(Builtins, SliceOfAListIsAListOfItsElements) {
    Values vals;
    std::vector<Value> args = vals.args("[[1, 2, 3, 4], 1, 3]");
    // Values from args() are marked as interface values; clearing the mark makes these look like
    // indexes written in the template.
    args[1].set_iface(false);
    args[2].set_iface(false);  // literal indexes
    tmpl::ExecState st;
    tmpl::CallContext cx{&st};
    Value s = tmpl::builtin(tmpl::BuiltinId::Slice).call(args, cx);
    ASSERT_EQ(s.type_kind(), tmpl::Kind::Slice);
    // Slices the result again: elements 1 to 3 of the list are [2 3], and 1 to 2 of that is [3],
    // so indexes count from the slice's own start.
    Value again[3] = {s, tmpl::make_int(1), tmpl::make_int(2)};
    Value inner = tmpl::builtin(tmpl::BuiltinId::Slice).call(std::span<const Value>(again, 3), cx);
    std::string out;
    Value both[2] = {s, inner};
    // Three directives for two values on purpose: the last one has to print %!T(MISSING).
    tmpl::format_printf(out, "%v %v %T", std::span<const Value>(both, 2));
    Value len_arg[1] = {inner};
    EXPECT_EQ(out, "[2 3] [3] %!T(MISSING)");
    EXPECT_EQ(tmpl::builtin(tmpl::BuiltinId::Len).call(std::span<const Value>(len_arg, 1), cx).i, 1);
}

}  // namespace
