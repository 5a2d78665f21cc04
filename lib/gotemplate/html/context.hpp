// gotemplate/html/context.hpp: where in an HTML document a point of the
// template text lies (the escaping context), and how the template text moves
// it (the transitions).
//
// A Context is the state of an HTML tokenizer that has read the template text
// up to some point, coarsened to what decides how an inserted value must be
// escaped: element text, a tag, an attribute name or value (with its quote),
// a URL and which part of it, JavaScript (string, regexp, comment, and whether
// a '/' would start a regexp or a division), CSS (string, URL, comment),
// RCDATA, or an HTML comment. Names and printed forms follow Go's
// html/template, because escaping errors print contexts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace gotemplate::html {

enum class State : std::uint8_t {
    Text, Tag, AttrName, AfterName, BeforeValue, HTMLCmt, RCDATA, Attr, URL,
    Srcset, JS, JSDqStr, JSSqStr, JSBqStr, JSRegexp, JSBlockCmt, JSLineCmt,
    CSS, CSSDqStr, CSSSqStr, CSSDqURL, CSSSqURL, CSSURL, CSSBlockCmt,
    CSSLineCmt, Error,
    Dead  // after {{break}} or {{continue}}: nothing runs here
};
enum class Delim : std::uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
enum class UrlPart : std::uint8_t { None, PreQuery, QueryOrFrag, Unknown };
enum class JsCtx : std::uint8_t { Regexp, DivOp, Unknown };
enum class Attr : std::uint8_t { None, Script, ScriptType, Style, URL, Srcset };
enum class Element : std::uint8_t { None, Script, Style, Textarea, Title };

// An escaping error: Go's html/template Error (kind, location, description).
struct EscapeError {
    std::string location;     // "NAME:LINE:COL" of the node, or empty
    std::string name;         // template name, used when location is empty
    int line = 0;
    std::string description;
    std::string text() const; // "html/template:...: description"
};

struct Context {
    State state = State::Text;
    Delim delim = Delim::None;
    UrlPart url_part = UrlPart::None;
    JsCtx js_ctx = JsCtx::Regexp;
    Attr attr = Attr::None;
    Element element = Element::None;
    std::shared_ptr<EscapeError> err;  // set when state == Error

    // Equality over every field; two errors are equal only when identical.
    bool operator==(const Context& o) const {
        return state == o.state && delim == o.delim && url_part == o.url_part &&
               js_ctx == o.js_ctx && attr == o.attr && element == o.element && err == o.err;
    }
};

Context error_context(std::string description);

std::string_view name_of(State);
std::string_view name_of(Delim);
std::string_view name_of(UrlPart);
std::string_view name_of(JsCtx);
std::string_view name_of(Attr);
std::string_view name_of(Element);

// "{stateURL delimDoubleQuote urlPartNone jsCtxRegexp attrURL elementNone <nil>}"
std::string to_string(const Context& c);

// The name under which a template is escaped for entry context c: the name
// itself for element text, else name + "$htmltemplate_" + the non-default
// parts of c.
std::string mangle(const Context& c, std::string_view name);

bool is_comment(State s);

// Moves a context that is between attributes or before an attribute value
// to where an inserted value would land (an attribute name, or an unquoted
// value).
Context nudge(Context c);

// Reads as much of s as moves c once and returns the new context and the
// number of bytes consumed (Go's contextAfterText). Errors come back as a
// Context with state Error.
Context context_after_text(const Context& c, std::string_view s, std::size_t& consumed);

// Helpers shared with the escapers.
enum class ContentType : std::uint8_t { Plain, CSS, HTML, HTMLAttr, JS, JSStr, URL, Srcset, Unsafe };
ContentType attr_type(std::string_view lower_name);
bool is_js_type(std::string_view mime);
std::string decode_css(std::string_view s);
std::string html_unescape(std::string_view s);
bool is_css_nmchar(char32_t r);
bool is_js_ident_part(char32_t r);

}  // namespace gotemplate::html
