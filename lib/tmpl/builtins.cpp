// tmpl/builtins.cpp: the predefined functions of the template language and
// their one table. Each function checks its operands the way Go's do and
// fails with Go's texts; results that are text are built in the call's
// scratch string and kept for the execution.
#include "tmpl/builtins.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "goquote/quote.hpp"
#include "tmpl/format.hpp"
#include "tmpl/utf8.hpp"

namespace tmpl {
namespace {


// The invalid Value (a missing key, the literal nil), not a nil read from data.
bool is_invalid(const Value& v) { return v.type == nullptr && !v.nil_iface(); }

// Builds a nil that is_invalid does not match, because it carries the nil_iface mark. len
// therefore reports it as a nil pointer and not as the zero Value.
Value nil_in_interface() {
    Value v;
    tmpl::mark_nil_iface(v);
    return v;
}

// Formats one value into a fresh string for eq's failure texts; verb is passed on as the whole
// format.
std::string printed(const char* verb, const Value& v) {
    std::string s;
    format_printf(s, verb, std::span<const Value>(&v, 1));
    return s;
}

// ---- and, or, not --------------------------------------------------------

Value call_and(std::span<const Value> args, CallContext&) {
    // The loop stops before the last argument because that one is the answer whether it is truthy
    // or not. With three operands of which the second is falsy, the second operand itself comes
    // back, not a bool. At least one argument is required, since args.back() on an empty span is
    // undefined.
    for (std::size_t k = 0; k + 1 < args.size(); ++k)
        if (!tmpl::truthy(args[k])) return args[k];
    return args.back();
}

// Mirrors call_and: the first truthy operand wins, and if none before the last is truthy, the last
// is returned untested. It needs at least one argument too.
Value call_or(std::span<const Value> args, CallContext&) {
    for (std::size_t k = 0; k + 1 < args.size(); ++k)
        if (tmpl::truthy(args[k])) return args[k];
    return args.back();
}

Value call_not(std::span<const Value> args, CallContext&) {
    return tmpl::make_bool(!tmpl::truthy(args[0]));
}

// ---- len -----------------------------------------------------------------

Value call_len(std::span<const Value> args, CallContext& cx) {
    const Value& v = args[0];
    if (is_invalid(v)) cx.fail("reflect: call of reflect.Value.Type on zero Value");
    if (v.holds_nil()) cx.fail("len of nil pointer");
    Value x = v;
    if (x.type_kind() == Kind::Pointer) {
        if (x.p == nullptr) cx.fail("len of nil pointer");
        x = tmpl::deref(x);
    }
    switch (x.type_kind()) {
        case Kind::String: return tmpl::make_int(static_cast<std::int64_t>(x.n()));
        case Kind::Map: return tmpl::make_int(static_cast<std::int64_t>(tmpl::map_len(x)));
        case Kind::Slice: return tmpl::make_int(static_cast<std::int64_t>(tmpl::slice_len(x)));
        default: cx.fail("len of type " + std::string(x.type->name));
    }
}

// ---- index and slice -----------------------------------------------------

const TypeDesc kUint8{Kind::Int, "uint8"};

// An integer operand of index or slice ("cannot index slice/array with type
// T" otherwise). slice refuses a value read from an interface slot, as Go's
// does (its indexes are not unwrapped).
std::int64_t index_operand(const Value& v, bool unwrap_interface, CallContext& cx) {
    if (v.iface() && !unwrap_interface) cx.fail("cannot index slice/array with type interface {}");
    if (v.type_kind() == Kind::Int) return v.i;
    if (v.holds_nil()) cx.fail("cannot index slice/array with nil");
    cx.fail("cannot index slice/array with type " + std::string(v.type->name));
}

// A window on a list: what slice returns for a list. Kept in the
// execution's storage as bytes, so read with memcpy. Positions past the
// base list's length (within its capacity) read as nil, as the spare room
// of Go's list does.
struct ListWindow {
    Value base;
    std::size_t lo, hi, cap;  // cap: counted from lo
};

// Copies the window out of its kept bytes, which carry no promise of alignment for a ListWindow.
// Copying bytes this way requires ListWindow, and so Value, to stay trivially copyable.
ListWindow read_window(const void* p) {
    ListWindow w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// i counts from the window's start, not from the base list's. With a base of 5 elements and lo =
// 1, i = 3 reads base position 4, while i = 4 would be position 5 and gives nil. The nil is marked
// as coming from an interface slot, like an element of a decoded list.
Value window_at(const ListWindow& w, std::size_t i) {
    if (w.lo + i < tmpl::slice_len(w.base)) return tmpl::slice_at(w.base, w.lo + i);
    Value v = nil_in_interface();
    tmpl::mark_iface(v);
    return v;
}

// These two callbacks, length and element, let a window pass through slice_len and slice_at like
// other lists. The table's address also serves as the mark by which list_capacity and call_slice
// recognise a window.
const tmpl::SliceOps kWindowOps{
    [](const void* p) -> std::size_t {
        ListWindow w = read_window(p);
        return w.hi - w.lo;
    },
    [](const void* p, std::size_t i) -> Value { return window_at(read_window(p), i); }};

// One window type per list type, named as the list type is.
const TypeDesc* window_type(const TypeDesc* list) {
    // The map is shared by all threads, hence the lock. Entries are not erased and each descriptor
    // has its own heap allocation, so a returned pointer stays valid after the lock is released
    // and while the map grows. Asking again for the same list type gives the same pointer, which
    // keeps type comparisons by address working.
    static std::mutex mu;
    static std::map<const TypeDesc*, std::unique_ptr<TypeDesc>> types;
    std::lock_guard lock(mu);
    auto& t = types[list];
    if (!t) t = std::make_unique<TypeDesc>(TypeDesc{Kind::Slice, list->name, {}, list->elem, nullptr, &kWindowOps});
    return t.get();
}

// The capacity Go's list would have, which bounds slice's indexes: a JSON
// list decoded into interface {} grew by appending one element at a time,
// which doubles the room up to 256 elements; other lists (and longer ones)
// are taken as exactly full.
std::size_t list_capacity(const Value& v) {
    if (v.type->slice == &kWindowOps) return read_window(v.p).cap;
    std::size_t n = tmpl::slice_len(v);
    if (v.type != tmpl::json_array_type() || n == 0 || n > 256) return n;
    std::size_t cap = 1;
    while (cap < n) cap *= 2;
    return cap;
}

Value call_index(std::span<const Value> args, CallContext& cx) {
    Value item = args[0];
    if (item.holds_nil()) cx.fail("index of untyped nil");
    for (std::size_t k = 1; k < args.size(); ++k) {
        if (item.holds_nil()) cx.fail("index of nil pointer");
        if (item.type_kind() == Kind::Pointer) {
            if (item.p == nullptr) cx.fail("index of nil pointer");
            item = tmpl::deref(item);
        }
        const Value& ix = args[k];
        switch (item.type_kind()) {
            case Kind::String: {
                std::int64_t i = index_operand(ix, true, cx);
                if (i < 0 || static_cast<std::uint64_t>(i) > item.n())
                    cx.fail("index out of range: " + std::to_string(i));
                if (static_cast<std::uint64_t>(i) == item.n()) cx.fail("reflect: string index out of range");
                item = tmpl::make_int(static_cast<unsigned char>(item.str()[static_cast<std::size_t>(i)]), &kUint8);
                break;
            }
            case Kind::Slice: {
                std::int64_t i = index_operand(ix, true, cx);
                // Go's index admits the length itself and then fails in
                // reflection, with another text.
                const std::size_t len = tmpl::slice_len(item);
                if (i < 0 || static_cast<std::uint64_t>(i) > len)
                    cx.fail("index out of range: " + std::to_string(i));
                if (static_cast<std::uint64_t>(i) == len) cx.fail("reflect: slice index out of range");
                item = tmpl::slice_at(item, static_cast<std::size_t>(i));
                break;
            }
            case Kind::Map: {
                if (ix.type_kind() != Kind::String) {
                    if (ix.holds_nil()) cx.fail("value is nil; should be of type string");
                    cx.fail("value has type " + std::string(ix.type->name) + "; should be string");
                }
                Value out;
                if (!tmpl::map_lookup(item, ix.str(), out)) {
                    out = item.type->map->zero;
                    if (out.holds_nil()) out = nil_in_interface();
                }
                item = out;
                break;
            }
            default: cx.fail("can't index item of type " + std::string(item.type->name));
        }
    }
    return item;
}

Value call_slice(std::span<const Value> args, CallContext& cx) {
    Value item = args[0];
    if (item.holds_nil()) cx.fail("slice of untyped nil");
    if (item.type_kind() == Kind::Pointer) {
        if (item.p == nullptr) cx.fail("slice of nil pointer");
        item = tmpl::deref(item);
    }
    std::size_t nidx = args.size() - 1;
    if (nidx > 3) cx.fail("too many slice indexes: " + std::to_string(nidx));
    std::size_t len = 0, cap = 0;
    switch (item.type_kind()) {
        case Kind::String:
            if (nidx == 3) cx.fail("cannot 3-index slice a string");
            len = cap = item.n();
            break;
        case Kind::Slice:
            len = tmpl::slice_len(item);
            cap = list_capacity(item);
            break;
        default: cx.fail("can't slice item of type " + std::string(item.type->name));
    }
    std::int64_t idx[3] = {0, static_cast<std::int64_t>(len), static_cast<std::int64_t>(cap)};
    for (std::size_t k = 0; k < nidx; ++k) {
        std::int64_t i = index_operand(args[k + 1], false, cx);
        if (i < 0 || static_cast<std::uint64_t>(i) > cap) cx.fail("index out of range: " + std::to_string(i));
        idx[k] = i;
    }
    if (idx[0] > idx[1])
        cx.fail("invalid slice index: " + std::to_string(idx[0]) + " > " + std::to_string(idx[1]));
    if (nidx == 3 && idx[1] > idx[2])
        cx.fail("invalid slice index: " + std::to_string(idx[1]) + " > " + std::to_string(idx[2]));
    const auto lo = static_cast<std::size_t>(idx[0]), hi = static_cast<std::size_t>(idx[1]);
    if (item.type_kind() == Kind::String) return tmpl::make_string(item.str().substr(lo, hi - lo));
    const std::size_t new_cap = static_cast<std::size_t>(idx[2]) - lo;
    ListWindow w{item, lo, hi, new_cap};
    if (item.type->slice == &kWindowOps) {  // a window on a window: one window
        ListWindow inner = read_window(item.p);
        w = ListWindow{inner.base, inner.lo + lo, inner.lo + hi, new_cap};
    }
    std::string_view kept = cx.keep(std::string_view(reinterpret_cast<const char*>(&w), sizeof w));
    return tmpl::make_ref(window_type(item.type), kept.data());
}

// ---- comparisons ---------------------------------------------------------

enum class Basic { None, Bool, Int, Float, Complex, String };

Basic basic_of(const Value& v) {
    switch (v.type_kind()) {
        case Kind::Bool: return Basic::Bool;
        case Kind::Int: return Basic::Int;
        case Kind::Float: return Basic::Float;
        case Kind::Complex: return Basic::Complex;
        case Kind::String: return Basic::String;
        default: return Basic::None;
    }
}

// Declared ahead because same_value and same_record call each other for structs inside structs.
bool same_value(const Value& a, const Value& b);

// Both records must have the same type, which same_value checks before calling; the field count is
// taken from a alone. Records without fields are equal.
bool same_record(const Value& a, const Value& b) {
    std::size_t n = tmpl::struct_field_count(a);
    for (std::size_t k = 0; k < n; ++k)
        if (!same_value(tmpl::struct_field(a, k), tmpl::struct_field(b, k))) return false;
    return true;
}

// Go's == on two values of one comparable type.
bool same_value(const Value& a, const Value& b) {
    if (a.holds_nil() || b.holds_nil()) return a.holds_nil() && b.holds_nil();
    if (a.type != b.type && a.type_kind() != b.type_kind()) return false;
    switch (a.type_kind()) {
        case Kind::Bool: return a.b == b.b;
        case Kind::Int: return a.i == b.i;
        case Kind::Float: return a.d == b.d;
        case Kind::Complex: {
            auto* x = static_cast<const double*>(a.p);
            auto* y = static_cast<const double*>(b.p);
            return x[0] == y[0] && x[1] == y[1];
        }
        case Kind::String: return a.str() == b.str();
        case Kind::Pointer:
        case Kind::Func: return a.p == b.p;
        case Kind::Struct: return a.type == b.type && same_record(a, b);
        default: return false;
    }
}

bool comparable_kind(const Value& v) {
    return v.type_kind() != Kind::Map && v.type_kind() != Kind::Slice;
}

// Nil as eq sees it: no value, or a nil pointer, slice, map or function.
bool nil_for_eq(const Value& v) {
    switch (v.type_kind()) {
        case Kind::Nil: return true;
        case Kind::Pointer: case Kind::Slice: case Kind::Map: case Kind::Func: return v.p == nullptr;
        default: return false;
    }
}

// eq: whether a equals any of rest.
Value call_eq(std::span<const Value> args, CallContext& cx) {
    const Value& a = args[0];
    // eq checks for the second operand itself so that a single argument fails with this text.
    // Later operands are tested in order, and the first match ends the call: 1 against 1 and "x"
    // is true, but 1 against "x" and 1 fails at "x".
    if (args.size() < 2) cx.fail("missing argument for comparison");
    const Basic ka = basic_of(a);
    for (std::size_t k = 1; k < args.size(); ++k) {
        const Value& b = args[k];
        const Basic kb = basic_of(b);
        bool equal = false;
        if (ka != kb) {
            // Different groups are an error only between two real values. If either side is nil,
            // equal stays false and the loop goes on to the next operand.
            if (!a.holds_nil() && !b.holds_nil()) cx.fail("incompatible types for comparison");
        } else if (ka != Basic::None) {
            equal = same_value(a, b);
        } else if (a.holds_nil() || b.holds_nil()) {
            // Must precede the type name test, since an operand that holds nil may have no type.
            // An untyped nil equals a nil pointer, list, map or function here.
            equal = nil_for_eq(a) && nil_for_eq(b);
        } else if (a.type->name != b.type->name) {
            cx.fail("non-comparable types " + printed("%s", a) + ": " + std::string(a.type->name) +
                    ", " + std::string(b.type->name) + ": " + printed("%v", b));
        } else if (nil_for_eq(a) || nil_for_eq(b)) {
            // Two operands of one type with at least one null pointer inside: equal if both are
            // null. Testing this before comparable_kind lets a nil list be compared with another
            // list without failing.
            equal = nil_for_eq(a) && nil_for_eq(b);
        } else if (!comparable_kind(b)) {
            cx.fail("non-comparable type " + printed("%s", b) + ": " + std::string(b.type->name));
        } else {
            equal = same_value(a, b);
        }
        if (equal) return tmpl::make_bool(true);
    }
    return tmpl::make_bool(false);
}

Value call_ne(std::span<const Value> args, CallContext& cx) {
    // Reuses eq, so ne fails in the same cases and with the same texts.
    Value r = call_eq(args, cx);
    return tmpl::make_bool(!r.b);
}

// lt: a < b over basic kinds.
bool ordered_before(const Value& a, const Value& b, CallContext& cx) {
    // Nil belongs to the None group and is refused here, before any field is read. Bools and
    // complex numbers pass both group checks when paired with their own kind, but have no order
    // and fail in the switch.
    const Basic ka = basic_of(a), kb = basic_of(b);
    if (ka == Basic::None || kb == Basic::None) cx.fail("invalid type for comparison");
    if (ka != kb) cx.fail("incompatible types for comparison");
    switch (ka) {
        case Basic::Int: return a.i < b.i;
        case Basic::Float: return a.d < b.d;
        case Basic::String: return a.str() < b.str();
        default: cx.fail("invalid type for comparison");
    }
}

Value call_lt(std::span<const Value> args, CallContext& cx) {
    return tmpl::make_bool(ordered_before(args[0], args[1], cx));
}
Value call_le(std::span<const Value> args, CallContext& cx) {
    // ordered_before runs first because it also rejects operands without an order; same_value
    // alone would just answer false for many of them.
    bool lt = ordered_before(args[0], args[1], cx);
    return tmpl::make_bool(lt || same_value(args[0], args[1]));
}
Value call_gt(std::span<const Value> args, CallContext& cx) {
    // Greater is derived as neither less nor equal, so it needs no comparison of its own. A NaN
    // operand satisfies neither test, which makes the result true.
    bool lt = ordered_before(args[0], args[1], cx);
    return tmpl::make_bool(!lt && !same_value(args[0], args[1]));
}
Value call_ge(std::span<const Value> args, CallContext& cx) {
    return tmpl::make_bool(!ordered_before(args[0], args[1], cx));
}

// ---- printing ------------------------------------------------------------

void emit_print(std::span<const Value> args, CallContext&, std::string& out) { format_print(out, args); }
void emit_println(std::span<const Value> args, CallContext&, std::string& out) { format_println(out, args); }
// The first argument is read as a string without a check here, so it must be present and of kind
// String before this runs.
void emit_printf(std::span<const Value> args, CallContext&, std::string& out) {
    format_printf(out, args[0].str(), args.subspan(1));
}

// Turns an emitter, which appends to a string, into a function that returns a Value. The table
// lists both forms for the text functions, so the same emitter serves a caller that wants a Value
// and one that has an output string.
template <void (*Emit)(std::span<const Value>, CallContext&, std::string&)>
Value call_text(std::span<const Value> args, CallContext& cx) {
    std::string& s = cx.scratch();
    Emit(args, cx, s);
    return tmpl::make_string(cx.keep(s));
}

// html, js, urlquery: the arguments' text (a lone string as it is), escaped.
template <void (*Escape)(std::string&, std::string_view)>
void emit_escaped(std::span<const Value> args, CallContext&, std::string& out) {
    if (args.size() == 1 && args[0].type_kind() == Kind::String) {
        Escape(out, args[0].str());
        return;
    }
    // The printed text in a buffer of the thread (out may be the call's
    // scratch string): no allocation once it has grown.
    thread_local std::string text;
    text.clear();
    builtin_argument_text(text, args, true);
    Escape(out, text);
}
constexpr auto emit_html = emit_escaped<html_escape_text>;
constexpr auto emit_js = emit_escaped<js_escape_text>;
constexpr auto emit_urlquery = emit_escaped<query_escape_text>;

// ---- call ----------------------------------------------------------------

Value call_call(std::span<const Value> args, CallContext& cx) {
    const Value& fn = args[0];
    if (fn.holds_nil()) cx.fail("call of nil");
    if (fn.type_kind() != Kind::Func) cx.fail("non-function of type " + std::string(fn.type->name));
    if (fn.p == nullptr) cx.fail("call of nil");
    const auto& f = *static_cast<const Function*>(fn.p);
    std::size_t n = args.size() - 1;
    std::size_t want = f.params.size();
    if (f.variadic ? n + 1 < want : n != want) {
        cx.fail("wrong number of args: got " + std::to_string(n) + " want " +
                (f.variadic ? "at least " + std::to_string(want - 1) : std::to_string(want)));
    }
    return f.call(f, args.subspan(1), cx);
}

// ---- the table -----------------------------------------------------------

constexpr Builtin kTable[] = {
    {"and", BuiltinId::And, 1, true, true, false, false, call_and, nullptr},
    {"or", BuiltinId::Or, 1, true, true, false, false, call_or, nullptr},
    {"not", BuiltinId::Not, 1, false, false, false, false, call_not, nullptr},
    {"len", BuiltinId::Len, 1, false, false, false, false, call_len, nullptr},
    {"index", BuiltinId::Index, 1, true, false, false, false, call_index, nullptr},
    {"slice", BuiltinId::Slice, 1, true, false, false, false, call_slice, nullptr},
    {"eq", BuiltinId::Eq, 1, true, false, false, false, call_eq, nullptr},
    {"ne", BuiltinId::Ne, 2, false, false, false, false, call_ne, nullptr},
    {"lt", BuiltinId::Lt, 2, false, false, false, false, call_lt, nullptr},
    {"le", BuiltinId::Le, 2, false, false, false, false, call_le, nullptr},
    {"gt", BuiltinId::Gt, 2, false, false, false, false, call_gt, nullptr},
    {"ge", BuiltinId::Ge, 2, false, false, false, false, call_ge, nullptr},
    {"print", BuiltinId::Print, 0, true, false, false, true, call_text<emit_print>, emit_print},
    {"printf", BuiltinId::Printf, 1, true, false, true, true, call_text<emit_printf>, emit_printf},
    {"println", BuiltinId::Println, 0, true, false, false, true, call_text<emit_println>, emit_println},
    {"html", BuiltinId::Html, 0, true, false, false, true, call_text<emit_html>, emit_html},
    {"js", BuiltinId::Js, 0, true, false, false, true, call_text<emit_js>, emit_js},
    {"urlquery", BuiltinId::Urlquery, 0, true, false, false, true, call_text<emit_urlquery>, emit_urlquery},
    {"call", BuiltinId::Call, 1, true, false, false, false, call_call, nullptr},
};

// Shared by the js and urlquery escapers; indexes must stay within 0 to 15.
constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

std::span<const Builtin> builtins() { return kTable; }

// Matches the exact name by a linear scan. The pointer leads into the constant table, so it stays
// valid for the whole program; an unknown name gives null.
const Builtin* find_builtin(std::string_view name) {
    for (const Builtin& b : kTable)
        if (b.name == name) return &b;
    return nullptr;
}

void builtin_argument_text(std::string& out, std::span<const Value> args, bool every_nil) {
    if (args.size() == 1 && args[0].type_kind() == Kind::String) {
        out += args[0].str();
        return;
    }
    // A nil the function cannot see as a value prints as "<no value>", and
    // counts as a string for print's spacing; every_nil: a nil held in an
    // interface too.
    static const char kNoValue[] = "<no value>";
    // A pointer prints as what it points to.
    // (Up to eight arguments are shown from the stack.)
    Value inline_shown[8];
    std::vector<Value> more;
    std::span<Value> shown(inline_shown, args.size());
    if (args.size() > std::size(inline_shown)) {
        more.resize(args.size());
        shown = more;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        Value v = args[i];
        while (v.type_kind() == Kind::Pointer && v.p != nullptr) v = tmpl::deref(v);
        if (v.holds_nil() && (every_nil || !v.nil_iface())) v = tmpl::make_string(kNoValue);
        shown[i] = v;
    }
    format_print(out, shown);
}

void html_escape_text(std::string& out, std::string_view s) {
    // run marks the start of the text not yet copied, so plain stretches go out in one append. For
    // "a<b", the '<' at 1 flushes "a", adds its replacement and sets run to 2; the append after
    // the loop then adds "b".
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char* rep = nullptr;
        switch (s[i]) {
            case '&': rep = "&amp;"; break;
            case '\'': rep = "&#39;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '"': rep = "&#34;"; break;
            // A NUL byte is replaced by the UTF-8 bytes of U+FFFD, since it has no usable HTML
            // form.
            case '\0': rep = "\xEF\xBF\xBD"; break;
            default: continue;
        }
        out.append(s, run, i - run);
        out += rep;
        run = i + 1;
    }
    out.append(s, run, s.size() - run);
}

namespace {

// The JS escaping of each ASCII byte: "" where the byte stands for itself.
// Quotes and the backslash get a backslash; the bytes that could end a
// script element or start markup ('<', '>', '&', '=') and the control
// characters get \u and four upper-case hex digits.
struct JsAsciiTable {
    char storage[128][7]{};
    unsigned char length[128]{};

    constexpr JsAsciiTable() {
        for (int c = 0; c < 128; ++c) {
            const bool as_unicode = c < 0x20 || c == '<' || c == '>' || c == '&' || c == '=';
            if (as_unicode) {
                const char form[] = {'\\', 'u', '0', '0', kUpperHex[c >> 4], kUpperHex[c & 15]};
                for (int k = 0; k < 6; ++k) storage[c][k] = form[k];
                length[c] = 6;
            } else if (c == '\\' || c == '\'' || c == '"') {
                storage[c][0] = '\\';
                storage[c][1] = static_cast<char>(c);
                length[c] = 2;
            }
        }
    }
    std::string_view operator[](unsigned char c) const { return {storage[c], length[c]}; }
};
constexpr JsAsciiTable kJsAscii;

// \u and at least four upper-case hex digits of r.
void append_js_unicode(std::string& out, char32_t r) {
    char hex[8];
    auto end = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(r), 16).ptr;
    out += "\\u";
    const auto n = static_cast<std::size_t>(end - hex);
    if (n < 4) out.append(4 - n, '0');
    for (char* c = hex; c < end; ++c) out.push_back(*c >= 'a' ? static_cast<char>(*c - 'a' + 'A') : *c);
}

// How urlquery writes each byte: unreserved bytes (RFC 3986: letters,
// digits, "-._~") as themselves, a space as '+', every other byte as %XX.
enum class QueryByte : std::uint8_t { Percent, Keep, Plus };

constexpr bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr std::array<QueryByte, 256> query_table() {
    std::array<QueryByte, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const auto u = static_cast<unsigned char>(c);
        if (is_ascii_alnum(u) || u == '-' || u == '.' || u == '_' || u == '~') t[u] = QueryByte::Keep;
    }
    t[' '] = QueryByte::Plus;
    return t;
}
constexpr std::array<QueryByte, 256> kQueryBytes = query_table();

}  // namespace

// Runs of bytes that stand for themselves are copied whole; a rune beyond
// ASCII stays as it is when printable (an invalid byte too: it decodes as
// U+FFFD, which is) and becomes \uXXXX otherwise.
void js_escape_text(std::string& out, std::string_view s) {
    std::size_t run = 0, i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            const std::string_view rep = kJsAscii[c];
            if (rep.empty()) {
                ++i;
                continue;
            }
            out.append(s, run, i - run);
            out += rep;
            run = ++i;
            continue;
        }
        std::size_t w = 0;
        const char32_t r = decode_rune(s, i, w);
        if (!goquote::IsPrint(r)) {
            out.append(s, run, i - run);
            append_js_unicode(out, r);
            run = i + w;
        }
        i += w;
    }
    out.append(s, run, s.size() - run);
}

void query_escape_text(std::string& out, std::string_view s) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        const QueryByte how = kQueryBytes[c];
        if (how == QueryByte::Keep) continue;
        out.append(s, run, i - run);
        if (how == QueryByte::Plus) {
            out.push_back('+');
        } else {
            const char pct[] = {'%', kUpperHex[c >> 4], kUpperHex[c & 15]};
            out.append(pct, 3);
        }
        run = i + 1;
    }
    out.append(s, run, s.size() - run);
}

}  // namespace tmpl
