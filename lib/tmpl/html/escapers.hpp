// tmpl/html/escapers.hpp: the escaper functions of the HTML layer — each turns
// a value (or the text an earlier escaper produced) into text that is safe in
// one place of a page. The analysis chooses, per action, a chain of kinds;
// the compiled program applies them in order: the first to the action's
// value(s), each later one to the text before it.
//
//   std::string out;
//   tmpl::html::apply(tmpl::html::Escaper::AttrValue, args, out);    // args: values
//   tmpl::html::apply_to_text(tmpl::html::Escaper::UrlNormalize, s, out); // s: text
//   tmpl::html::apply_chain(chain, args, out, buf_a, buf_b);  // all steps at once
//   tmpl::html::ChainFn run = tmpl::html::resolve_chain(chain);  // once, when compiling
//   tmpl::html::ChainCall call{chain, buf_a, buf_b};
//   run(args.data(), args.size(), out, call);                // what apply_chain does
//
// Values are printed first as the escapers' fmt.Sprint would (one string
// argument as itself; otherwise print's rule, a nil held in an interface as
// "<nil>"; no arguments, or only the invalid Value, print as ""), except
// JsValue, which encodes the value itself as a JS expression (JSON of maps,
// lists, records, numbers, padded with spaces; strings quoted; nil " null ").
// Every kind writes exactly the bytes Go's html/template writes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tmpl/value.hpp"

namespace tmpl::html {


enum class Escaper : std::uint8_t {
    Text,           // element text: & < > " ' + NUL as entities
    Rcdata,         // text of title and textarea
    AttrValue,      // a quoted attribute value
    AttrUnquoted,   // an unquoted attribute value (spaces, = ` and the like too)
    AttrName,       // an attribute name: unsafe names become "ZgotmplZ"
    Comment,        // inside an HTML comment: writes nothing
    UrlFilter,      // a whole URL or its start: unsafe schemes become "#ZgotmplZ"
    UrlNormalize,   // percent-encodes bytes not allowed in a URL, keeps %XX
    UrlEscape,      // a query or fragment part: percent-encodes all reserved bytes
    Srcset,         // a srcset value: each URL filtered, separators kept
    JsValue,        // a JS expression: the value as JSON, padded with spaces
    JsString,       // inside a JS string literal
    JsRegexp,       // inside a JS regular expression literal
    CssValue,       // a CSS value: unsafe text becomes "ZgotmplZ"
    CssEscape,      // inside a CSS string or url(...)
    // The template language's own functions when a pipeline ends in them.
    // Their text of the arguments is print's, with a nil shown as Go's HTML
    // layer shows it: FnJs shows every nil as "<no value>"; FnHtml and
    // FnUrlquery show the invalid Value (a piped nothing) as "<no value>"
    // and a nil held in an interface (an argument written in the command,
    // which the executor has turned into one) as "<nil>":
    //   {{html .missing}} -> &lt;nil&gt;     {{.missing | html}} -> &lt;no value&gt;
    //   {{urlquery nil 1}} -> %3Cnil%3E+1   {{.missing | urlquery 1}} -> 1%3Cno+value%3E
    FnHtml,         // html
    FnJs,           // js
    FnUrlquery,     // urlquery
};

// Appends kind's escaping of args to out.
void apply(Escaper kind, std::span<const Value> args, std::string& out);
// Appends kind's escaping of the text s to out (a chain's later steps).
void apply_to_text(Escaper kind, std::string_view s, std::string& out);
// Applies a whole chain: its first kind to args, each later one to the text
// before it, appending the last step's text to out. buf_a and buf_b hold the
// steps between (keep them across calls: no allocation once they have
// grown); a step that would leave its text unchanged copies nothing.
void apply_chain(std::span<const Escaper> chain, std::span<const Value> args, std::string& out,
                 std::string& buf_a, std::string& buf_b);

// A chain resolved once: the function that applies it as apply_chain does.
// The common chains (Text, AttrValue, JsValue then AttrValue, the URL
// chains of attribute values, ...) get a function of their own that does
// all steps in one pass over one string or integer; call it with the chain
// it was resolved for, in a ChainCall. The values come as pointer and
// count, the rest behind one reference: four arguments, all in registers,
// so that the common case (a short clean string) needs no saved registers.
struct ChainCall {
    std::span<const Escaper> chain;
    std::string& buf_a;
    std::string& buf_b;
};
using ChainFn = void (*)(const Value* args, std::size_t argc, std::string& out, const ChainCall& call);
ChainFn resolve_chain(std::span<const Escaper> chain);

// Whether resolve_chain gives the direct functions (the default) or the
// step-by-step one for every chain: for the benchmark's paired runs and the
// test that compares their bytes. Programs compiled after the call see it.
void use_direct_chains(bool on);

// Our name of a kind, for tests and debugging ("Text", "UrlFilter", ...).
std::string_view escaper_name(Escaper kind);

}  // namespace tmpl::html
