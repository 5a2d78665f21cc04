// tmpl/builtins.hpp: the template language's predefined functions as one
// table of name, argument rule and function.
//
//   and or not len index slice eq ne lt le gt ge
//   print printf println html js urlquery call
//
// The executor looks a name up here after the set's own function table (an
// entry there of the same name shadows a built-in, as in Go), checks the
// argument count against the rule (Go's texts: "wrong number of args for len:
// want 1 got 2", "wrong number of args for index: want at least 1 got 0"),
// evaluates the arguments and calls `call`.
//
// Nil values come in two flavours (tmpl/value.hpp): the invalid Value
// (type nullptr, nil_iface false: a missing key, the literal nil) and a nil
// held in an interface (nil_iface true: a JSON null read from data). The
// functions give Go's results for each, so the executor passes them as Go
// would: for a function whose `any_params` is set (Go's interface {}
// parameters: print, printf, println, html, js, urlquery), an invalid
// argument written in the command becomes a nil with nil_iface set, while a
// piped final value is passed as it is; the other functions (Go's
// reflect.Value parameters) get every argument as evaluated. Examples:
//   {{len .missing}}  "reflect: call of reflect.Value.Type on zero Value"
//   {{len .null}}     "len of nil pointer"
//   {{html .missing}} "&lt;nil&gt;"     {{.missing | html}} "&lt;no value&gt;"
//
// Lazy functions (and, or): Go evaluates their arguments one at a time and
// stops at the first that decides the result. For these the executor does the
// evaluation itself: for each argument in order, evaluate it, and stop when
// tmpl::truthy(value) is false (and) or true (or); the result is that value (the
// last one when none decides). `call` then is still usable on values already
// evaluated, for callers that have them all.
//
// A function fails through cx.fail(text) with the text after Go's
// "error calling NAME: " prefix (which the executor adds), e.g.
//   "index out of range: 5", "incompatible types for comparison",
//   "cannot index slice/array with type interface {}".
// Lists: index admits an index equal to the length and then fails as Go's
// reflection does ("reflect: slice index out of range"); slice is bounded by
// the list's capacity, which for a JSON list is the room Go's decoder left
// (the next power of two, up to 256 elements), and reads nil past its end:
// {{slice .l 1 4}} of [1,2,3] is [2 3 <nil>]. A slice of a list is a window
// on it, kept in the execution's storage (cx.keep).
// `call` is special: its first argument is a function value (Kind::Func);
// the executor passes the called function's own errors on as Go does
// ("error calling call: ...").
//
// Results that are text (print, printf, println, html, js, urlquery) are
// kept with cx.keep(); `emit` appends the same text straight to out, for an
// action that only prints the result (no copy, no allocation).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tmpl/value.hpp"

namespace tmpl {


enum class BuiltinId : std::uint8_t {
    And, Or, Not, Len, Index, Slice, Eq, Ne, Lt, Le, Gt, Ge,
    Print, Printf, Println, Html, Js, Urlquery, Call,
};

struct Builtin {
    std::string_view name;
    BuiltinId id;
    // Argument rule: at least `fixed` arguments; exactly `fixed` unless
    // `variadic` (then any number more).
    std::uint8_t fixed;
    bool variadic;
    // and/or: arguments are evaluated by the executor one at a time (above).
    bool lazy;
    // printf: the first argument must be a string (Go's "wrong type for
    // value; expected string; got int" is the executor's, before the call).
    bool first_is_string;
    // Parameters of Go type interface {} (see above).
    bool any_params;
    Value (*call)(std::span<const Value> args, CallContext& cx);
    // Text results only (else nullptr): appends the result to out.
    void (*emit)(std::span<const Value> args, CallContext& cx, std::string& out);
};

// The whole table, in the order above.
std::span<const Builtin> builtins();
// The entry named name, or nullptr.
const Builtin* find_builtin(std::string_view name);
inline const Builtin& builtin(BuiltinId id) { return builtins()[static_cast<std::size_t>(id)]; }

// The printed argument text of html, js and urlquery (Go's rule: one string
// argument as itself, else print's rule), with a nil shown as "<no value>":
// every nil when every_nil, else only the invalid Value (a nil held in an
// interface then prints as "<nil>", as the HTML layer's html and urlquery
// print the arguments written in their command).
void builtin_argument_text(std::string& out, std::span<const Value> args, bool every_nil);
// The text escapings of html, js and urlquery, of a text.
void html_escape_text(std::string& out, std::string_view s);
void js_escape_text(std::string& out, std::string_view s);
void query_escape_text(std::string& out, std::string_view s);

}  // namespace tmpl
