// tmpl/html/context.hpp: where a byte of HTML output lands, and how literal
// template text moves that place along.
//
// A Context names the lexical place in an HTML document at some point of a
// template's output: element text, inside a tag, in an attribute value of a
// given kind and quoting, in a URL (before or after its query), in JavaScript
// (and whether a "/" there would start a regexp or a division), in CSS, in a
// comment. The escaping analysis (analyse.hpp) walks each template from its
// entry context, moving the context over literal text with advance_text()
// and choosing an escaper chain for each action from the context it sits in.
//
//     Context c;                                   // element text
//     std::string out;
//     Failures fails;
//     c = advance_text(c, "<a href=\"/p?q=", out, fails);
//     // c: {stateURL delimDoubleQuote urlPartQueryOrFrag jsCtxRegexp attrURL elementNone <nil>}
//     // out: the text as it is written (HTML, JS and CSS comments dropped,
//     //      a '<' that opens nothing in text becomes "&lt;")
//     describe(c)  == "{stateURL delimDoubleQuote urlPartQueryOrFrag ...}"
//     copy_suffix(c)    == "$htmltemplate_stateURL_delimDoubleQuote_urlPartQueryOrFrag_attrURL"
//
// Failures: text that cannot be escaped safely ("<" in an attribute name, an
// unfinished JS string escape, ...) gives a Context in State::Error whose
// `fail` points at a Failure (owned by the Failures arena handed in) holding
// the reference engine's description, e.g.
//     "\"<\" in attribute name: \" <b>\""
// The analysis adds the "html/template:NAME: " prefix.
//
// The printed names (describe, copy_suffix) are the reference engine's, since they
// appear in its error texts and in the names of the per-context copies of
// called templates.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace tmpl::html {

enum class State : std::uint8_t {
    Text,         // element content
    Tag,          // inside a tag, before an attribute name
    AttrName,     // in an attribute name
    AfterName,    // after an attribute name, before "="
    BeforeValue,  // after "=", before the value
    HTMLCmt,      // <!-- ... -->
    RCDATA,       // textarea or title content
    Attr,         // an attribute value of no special kind
    URL,          // a URL attribute value
    Srcset,       // a srcset attribute value
    JS,           // JavaScript outside strings, regexps and comments
    JSDqStr, JSSqStr, JSBqStr, JSRegexp, JSBlockCmt, JSLineCmt,
    CSS,          // CSS outside strings, URLs and comments
    CSSDqStr, CSSSqStr, CSSDqURL, CSSSqURL, CSSURL, CSSBlockCmt, CSSLineCmt,
    Error,        // the analysis failed; see Context::fail
    Dead,         // after {{break}} or {{continue}}: no output reaches here
};

enum class Delim : std::uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
enum class UrlPart : std::uint8_t { None, PreQuery, QueryOrFrag, Unknown };
enum class JsCtx : std::uint8_t { Regexp, DivOp, Unknown };
enum class AttrKind : std::uint8_t { None, Script, ScriptType, Style, URL, Srcset };
enum class Element : std::uint8_t { None, Script, Style, Textarea, Title };

// Why a context could not be escaped: the reference engine's description,
// and where it was found when that is a node (else pos is kNoPos).
struct Failure {
    std::string text;
    std::uint32_t pos = 0xffffffffu;
    const void* tree = nullptr;   // the tmpl::Tree of pos, when there is one
    bool line_only = false;       // pos gives only a line ("NAME:LINE")
};
using Failures = std::deque<Failure>;

struct Context {
    State state = State::Text;
    Delim delim = Delim::None;
    UrlPart url = UrlPart::None;
    JsCtx js = JsCtx::Regexp;
    AttrKind attr = AttrKind::None;
    Element element = Element::None;
    // Shared by every context that carries the same failure: the analysis
    // amends it in place (a range re-entry prefix then shows wherever it
    // is reported, as in the reference engine).
    Failure* fail = nullptr;

    bool operator==(const Context&) const = default;
    bool is_error() const { return state == State::Error; }
};

// "{stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"
std::string describe(const Context& c);
// The suffix that names a template's copy escaped for entry context c:
// "" for element text, else "$htmltemplate_" + the non-zero fields.
std::string copy_suffix(const Context& c);
// The printed name of one field ("stateURL", "delimDoubleQuote", ...).
std::string_view name_of(State s);

// An error context holding a new Failure.
Context failed(Failures& arena, std::string text, std::uint32_t pos = 0xffffffffu,
               const void* tree = nullptr);

// Moves c over literal template text, appending the bytes to write to out
// (comments dropped, a stray '<' in text written "&lt;"). Returns the
// context after the text, or an error context.
Context advance_text(Context c, std::string_view text, std::string& out, Failures& arena);

// The context in which a value printed at c is escaped: inside a tag (before
// or after an attribute name) a value starts an attribute name; after "=" it
// starts an unquoted value. Elsewhere c itself.
Context value_start(Context c);

// Joins the contexts at the ends of two branches: their common context, or
// an error context naming both. `what` names the construct ("if", "range").
Context merge_branches(const Context& a, const Context& b, Failures& arena, std::string_view what,
             std::uint32_t pos, const void* tree);

// Whether the context lies in a comment (output there is dropped).
bool within_comment(const Context& c);

}  // namespace tmpl::html
