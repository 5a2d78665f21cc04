// Contexts and the transitions of template text between them.
#include "gotemplate/html/context.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "gotemplate/html/utf8.hpp"

namespace gotemplate::html {

// Picks the most precise position known: a location wins outright, then a non-zero line, which is
// printed after the name, then the name alone. A line of 0 counts as unknown, so it is left out of
// the message.
std::string EscapeError::text() const {
    if (!location.empty()) return "html/template:" + location + ": " + description;
    if (line != 0) return "html/template:" + name + ":" + std::to_string(line) + ": " + description;
    if (!name.empty()) return "html/template:" + name + ": " + description;
    return "html/template: " + description;
}

// The error hangs off the context by shared pointer, so copies of the context share one
// EscapeError. State::Error is absorbing: transition returns such a context unchanged and consumes
// all the text, so the first error reaches the end of the walk.
Context error_context(std::string description) {
    Context c;
    c.state = State::Error;
    c.err = std::make_shared<EscapeError>();
    c.err->description = std::move(description);
    return c;
}

// The enumerator's integer value is the index, with no bounds check. The table must therefore keep
// the order of the State enum, because a reordered or inserted enumerator would silently print the
// wrong name. The same holds for the other name_of overloads, and mangle builds template names
// from these strings.
std::string_view name_of(State s) {
    static constexpr std::array<std::string_view, 27> n{
        "stateText", "stateTag", "stateAttrName", "stateAfterName", "stateBeforeValue",
        "stateHTMLCmt", "stateRCDATA", "stateAttr", "stateURL", "stateSrcset", "stateJS",
        "stateJSDqStr", "stateJSSqStr", "stateJSBqStr", "stateJSRegexp", "stateJSBlockCmt",
        "stateJSLineCmt", "stateCSS", "stateCSSDqStr", "stateCSSSqStr", "stateCSSDqURL",
        "stateCSSSqURL", "stateCSSURL", "stateCSSBlockCmt", "stateCSSLineCmt", "stateError", "stateDead"};
    return n[static_cast<int>(s)];
}
std::string_view name_of(Delim d) {
    static constexpr std::array<std::string_view, 4> n{
        "delimNone", "delimDoubleQuote", "delimSingleQuote", "delimSpaceOrTagEnd"};
    return n[static_cast<int>(d)];
}
std::string_view name_of(UrlPart u) {
    static constexpr std::array<std::string_view, 4> n{
        "urlPartNone", "urlPartPreQuery", "urlPartQueryOrFrag", "urlPartUnknown"};
    return n[static_cast<int>(u)];
}
std::string_view name_of(JsCtx j) {
    static constexpr std::array<std::string_view, 3> n{"jsCtxRegexp", "jsCtxDivOp", "jsCtxUnknown"};
    return n[static_cast<int>(j)];
}
std::string_view name_of(Attr a) {
    static constexpr std::array<std::string_view, 6> n{
        "attrNone", "attrScript", "attrScriptType", "attrStyle", "attrURL", "attrSrcset"};
    return n[static_cast<int>(a)];
}
std::string_view name_of(Element e) {
    static constexpr std::array<std::string_view, 5> n{
        "elementNone", "elementScript", "elementStyle", "elementTextarea", "elementTitle"};
    return n[static_cast<int>(e)];
}

// Prints the six parts in a fixed order, separated by spaces, and then the error's text, or
// "<nil>" when there is none.
std::string to_string(const Context& c) {
    std::string s = "{";
    s += name_of(c.state); s += ' ';
    s += name_of(c.delim); s += ' ';
    s += name_of(c.url_part); s += ' ';
    s += name_of(c.js_ctx); s += ' ';
    s += name_of(c.attr); s += ' ';
    s += name_of(c.element); s += ' ';
    s += c.err ? c.err->text() : "<nil>";
    s += '}';
    return s;
}

// Builds a distinct template name for each context a template is used in. Parts at their default
// value are left out; for example "t" in State::JS with JsCtx::DivOp inside a script element gives
// "t$htmltemplate_stateJS_jsCtxDivOp_elementScript". The name of each part starts with its kind,
// so a missing part cannot be confused with another one. The error is not part of the name.
std::string mangle(const Context& c, std::string_view name) {
    std::string s(name);
    // In plain text the name stays as written, whatever the other fields hold.
    if (c.state == State::Text) return s;
    s += "$htmltemplate_";
    s += name_of(c.state);
    auto part = [&](std::string_view p) { s += '_'; s += p; };
    if (c.delim != Delim::None) part(name_of(c.delim));
    if (c.url_part != UrlPart::None) part(name_of(c.url_part));
    if (c.js_ctx != JsCtx::Regexp) part(name_of(c.js_ctx));
    if (c.attr != Attr::None) part(name_of(c.attr));
    if (c.element != Element::None) part(name_of(c.element));
    return s;
}

bool is_comment(State s) {
    return s == State::HTMLCmt || s == State::JSBlockCmt || s == State::JSLineCmt ||
           s == State::CSSBlockCmt || s == State::CSSLineCmt;
}

namespace {

// The state in which an attribute value of each kind starts.
State attr_start_state(Attr a) {
    switch (a) {
    case Attr::Script: return State::JS;
    case Attr::Style: return State::CSS;
    case Attr::URL: return State::URL;
    case Attr::Srcset: return State::Srcset;
    // Covers Attr::ScriptType as well as plain attributes. The value of a script's type is read as
    // ordinary text, and context_after_text looks at it again when the value closes.
    default: return State::Attr;
    }
}

// The state of an element's content.
State element_content_state(Element e) {
    switch (e) {
    case Element::Script: return State::JS;
    case Element::Style: return State::CSS;
    // Markup inside these two elements is not parsed as tags: transition swallows RCDATA whole,
    // and t_special_tag_end finds where it stops.
    case Element::Textarea: case Element::Title: return State::RCDATA;
    default: return State::Text;
    }
}

}  // namespace

// Makes the moves that need no text, for a point where something other than template text comes
// next. After "href=" the context is BeforeValue with Attr::URL, and nudging gives State::URL with
// Delim::SpaceOrTagEnd, since no quote was seen and the value must be an unquoted one. States not
// listed come back unchanged.
Context nudge(Context c) {
    switch (c.state) {
    case State::Tag:
        c.state = State::AttrName;
        break;
    case State::BeforeValue:
        c.state = attr_start_state(c.attr);
        // The same delimiter t_before_value picks when the value does not open with a quote.
        c.delim = Delim::SpaceOrTagEnd;
        c.attr = Attr::None;
        break;
    case State::AfterName:
        // With no '=' after the previous name, what follows starts a new attribute, so the kind of
        // the old one must not carry over.
        c.state = State::AttrName;
        c.attr = Attr::None;
        break;
    default:
        break;
    }
    return c;
}

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alnum(char c) { return ascii_alpha(c) || (c >= '0' && c <= '9'); }
bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a digit that is_hex has accepted; any other character gives a meaningless number.
int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
// Folds ASCII letters only and leaves other bytes alone, so the result has the same length as the
// input and does not depend on the locale.
std::string lower(std::string_view s) {
    std::string r(s);
    for (char& ch : r)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return r;
}
constexpr std::size_t npos = std::string_view::npos;

// Returns the index of the first character that is not HTML white space, or s.size() if there is
// none. Callers compare with s.size() to tell that the text ran out.
std::size_t eat_white_space(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        char c = s[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') break;
        ++i;
    }
    return i;
}

// Compares exactly, so the caller must lower-case the name first. The elements listed are those
// whose content is not ordinary markup.
Element element_of(std::string_view lower_name) {
    if (lower_name == "script") return Element::Script;
    if (lower_name == "style") return Element::Style;
    if (lower_name == "textarea") return Element::Textarea;
    if (lower_name == "title") return Element::Title;
    return Element::None;
}

// A tag name starting at i: a letter, then letters and digits, with single
// ':' or '-' between them.
std::size_t eat_tag_name(std::string_view s, std::size_t i, Element& e) {
    e = Element::None;
    // Returning i unchanged means that no name starts here; t_text relies on this to treat the '<'
    // as text.
    if (i >= s.size() || !ascii_alpha(s[i])) return i;
    std::size_t j = i + 1;
    while (j < s.size()) {
        char x = s[j];
        if (ascii_alnum(x)) { ++j; continue; }
        // The separator is taken together with the letter or digit after it, so "a-b" is one name,
        // while "a--b" and "a-" both stop after "a".
        if ((x == ':' || x == '-') && j + 1 < s.size() && ascii_alnum(s[j + 1])) { j += 2; continue; }
        break;
    }
    e = element_of(lower(s.substr(i, j - i)));
    return j;
}

// Go's %q of a byte string (used in error descriptions).
std::string quote(std::string_view s) { return go_quote(s); }

// An attribute name starting at i; returns its end, or npos and sets err.
std::size_t eat_attr_name(std::string_view s, std::size_t i, Context& err) {
    // A '/' does not end a name. In "<br/>" the '/' is read as an attribute name of its own, and
    // t_after_name then finds '>' instead of '=' and goes back to State::Tag, so the tag closes
    // normally.
    for (std::size_t j = i; j < s.size(); ++j) {
        switch (s[j]) {
        case ' ': case '\t': case '\n': case '\f': case '\r': case '=': case '>':
            return j;
        case '\'': case '"': case '<': {
            // Quotes and '<' in a name mean the template's markup is broken.
            // The input shown is cut to 32 runes, as Go's "%.32q".
            std::string shown = go_quote(truncate_runes(s, 32));
            err = error_context(quote(s.substr(j, 1)) + " in attribute name: " + shown);
            return npos;
        }
        default:
            break;
        }
    }
    // The name may go on in the next piece of text; callers see this as an end equal to s.size().
    return s.size();
}

// Looks for the first '<' that opens a comment or a tag and stops right after the "<!--" or the
// tag name. Other '<' characters are stepped over, so "a < b" stays text.
Context t_text(const Context& c, std::string_view s, std::size_t& n) {
    std::size_t k = 0;
    for (;;) {
        std::size_t i = s.find('<', k);
        // A '<' as the last character has nothing after it to make a tag, so it counts as text.
        if (i == npos || i + 1 == s.size()) { n = s.size(); return c; }
        // Has to be tested before tag names, because '!' starts no name and the comment would be
        // passed over as text.
        if (s.substr(i, 4) == "<!--") {
            n = i + 4;
            Context r;
            r.state = State::HTMLCmt;
            return r;
        }
        ++i;
        bool end = false;
        if (s[i] == '/') {
            if (i + 1 == s.size()) { n = s.size(); return c; }
            end = true;
            ++i;
        }
        Element e;
        std::size_t j = eat_tag_name(s, i, e);
        if (j != i) {
            // The '>' of an end tag leads to ordinary text. If the element were kept, t_tag would
            // enter script or style content after "</script>".
            if (end) e = Element::None;
            Context r;
            r.state = State::Tag;
            r.element = e;
            n = j;
            return r;
        }
        // No name followed, so the search resumes behind the '<' or "</" just examined.
        k = j;
    }
}

// Handles one step between attributes: either the '>' that closes the tag, or the next attribute
// name, whose kind it works out for the value to come.
Context t_tag(const Context& c, std::string_view s, std::size_t& n) {
    std::size_t i = eat_white_space(s, 0);
    if (i == s.size()) { n = s.size(); return c; }
    if (s[i] == '>') {
        Context r;
        r.state = element_content_state(c.element);
        // The element stays in the context while its content is read, since t_special_tag_end
        // needs it to know which end tag to look for.
        r.element = c.element;
        n = i + 1;
        return r;
    }
    Context err;
    std::size_t j = eat_attr_name(s, i, err);
    if (j == npos) { n = s.size(); return err; }
    // White space and '>' are already handled and quotes and '<' gave an error above, so an empty
    // name here means the text starts with '=', as in "<a =x>".
    if (i == j) {
        n = s.size();
        return error_context("expected space, attr name, or end of tag, but got " +
                             quote(s.substr(i)));
    }
    std::string name = lower(s.substr(i, j - i));
    Attr a = Attr::None;
    // Tested ahead of attr_type, which would call "type" Unsafe and so lose the fact that this
    // value decides whether the script holds JS.
    if (c.element == Element::Script && name == "type") {
        a = Attr::ScriptType;
    } else {
        switch (attr_type(name)) {
        case ContentType::URL: a = Attr::URL; break;
        case ContentType::CSS: a = Attr::Style; break;
        case ContentType::JS: a = Attr::Script; break;
        case ContentType::Srcset: a = Attr::Srcset; break;
        // The remaining content types, Plain, HTML and Unsafe, all become Attr::None, so the
        // context alone does not tell them apart.
        default: break;
        }
    }
    Context r;
    // A name that reaches the end of the text may not be complete, so the state stays in the name
    // and t_attr_name goes on with it.
    r.state = j == s.size() ? State::AttrName : State::AfterName;
    r.element = c.element;
    r.attr = a;
    n = j;
    return r;
}

// Continues a name begun in an earlier piece of text. If s opens with a delimiter, n is 0 and the
// change to AfterName is the only progress. The attribute's kind is kept as it was.
Context t_attr_name(const Context& c, std::string_view s, std::size_t& n) {
    Context err;
    std::size_t i = eat_attr_name(s, 0, err);
    if (i == npos) { n = s.size(); return err; }
    Context r = c;
    if (i != s.size()) r.state = State::AfterName;
    n = i;
    return r;
}

Context t_after_name(const Context& c, std::string_view s, std::size_t& n) {
    std::size_t i = eat_white_space(s, 0);
    Context r = c;
    // Nothing but white space so far, so an '=' may still follow in the next piece.
    if (i == s.size()) { n = s.size(); return r; }
    if (s[i] != '=') {
        // A valueless attribute: back between attributes.
        r.state = State::Tag;
        // The character found is left unread, because t_tag must see it as the '>' or as the start
        // of the next name.
        n = i;
        return r;
    }
    r.state = State::BeforeValue;
    n = i + 1;
    return r;
}

// Skips white space after the '=' and takes the opening quote, if there is one, as the delimiter.
// An unquoted value's first character is left unread: for "a=>" n is 0, and context_after_text
// then finds the '>' at once and closes an empty value.
Context t_before_value(const Context& c, std::string_view s, std::size_t& n) {
    std::size_t i = eat_white_space(s, 0);
    if (i == s.size()) { n = s.size(); return c; }
    Delim d = Delim::SpaceOrTagEnd;
    if (s[i] == '\'') { d = Delim::SingleQuote; ++i; }
    else if (s[i] == '"') { d = Delim::DoubleQuote; ++i; }
    Context r = c;
    r.state = attr_start_state(c.attr);
    r.delim = d;
    n = i;
    return r;
}

// Comments are entered from ordinary text alone, so there is nothing to restore and a default
// Context will do.
Context t_html_cmt(const Context& c, std::string_view s, std::size_t& n) {
    std::size_t i = s.find("-->");
    if (i == npos) { n = s.size(); return c; }
    n = i + 3;
    return Context{};
}

// Is the trailing word of s one of the keywords after which '/' starts a
// regexp?
bool regexp_preceder_keyword(std::string_view w) {
    static constexpr std::string_view kws[] = {"break", "case", "continue", "delete", "do",
                                               "else", "finally", "in", "instanceof", "return",
                                               "throw", "try", "typeof", "void"};
    // Needs the whole trailing word: "return" matches, "myreturn" does not.
    return std::find(std::begin(kws), std::end(kws), w) != std::end(kws);
}

// Whether a '/' after the JS text s (preceded by context p) starts a regexp.
JsCtx next_js_ctx(std::string_view s, JsCtx p) {
    // Trim JS white space, including the multi-byte ones.
    for (;;) {
        if (s.empty()) break;
        char c = s.back();
        if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ') {
            s.remove_suffix(1);
            continue;
        }
        std::size_t w;
        char32_t r = decode_last_rune(s, w);
        // No-break space, the line and paragraph separators and the byte order mark count as white
        // space in JS. They take several bytes in UTF-8, hence the removal of w bytes.
        if (r == 0xA0 || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
            s.remove_suffix(w);
            continue;
        }
        break;
    }
    // Blank text changes nothing, so the answer from the text before it stands.
    if (s.empty()) return p;
    char c = s.back();
    std::size_t n = s.size();
    switch (c) {
    case '+': case '-': {
        std::size_t start = n - 1;
        while (start > 0 && s[start - 1] == c) --start;
        // Pairs of the same sign are "++" or "--" and an odd one out is a binary or unary
        // operator. "x++" has two, so a '/' after it divides; "x+" and "x+++" have one and three,
        // so a regexp follows.
        return ((n - start) & 1) ? JsCtx::Regexp : JsCtx::DivOp;
    }
    case '.':
        // A dot after a digit ends a number such as "1.", which can be divided.
        if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JsCtx::DivOp;
        return JsCtx::Regexp;
    case ',': case '<': case '>': case '=': case '*': case '%': case '&': case '|': case '^':
    case '?': case '!': case '~': case '(': case '[': case ':': case ';': case '{': case '}':
        return JsCtx::Regexp;
    default: {
        std::size_t j = n;
        while (j > 0 && is_js_ident_part(static_cast<unsigned char>(s[j - 1]))) --j;
        if (regexp_preceder_keyword(s.substr(j))) return JsCtx::Regexp;
        // Identifiers, numbers, ')' and ']' end up here: each can close an expression, so a '/'
        // after them divides.
        return JsCtx::DivOp;
    }
    }
}

// Reads code up to the first quote, backquote or slash and decides what it opens. The code before
// that character settles js_ctx, which in turn settles a bare '/'.
Context t_js(const Context& c, std::string_view s, std::size_t& n) {
    std::size_t i = s.find_first_of("\"'`/");
    Context r = c;
    if (i == npos) {
        r.js_ctx = next_js_ctx(s, c.js_ctx);
        n = s.size();
        return r;
    }
    r.js_ctx = next_js_ctx(s.substr(0, i), c.js_ctx);
    switch (s[i]) {
    // js_ctx means nothing inside a string, so it goes back to the default that mangle leaves out
    // of names; t_js_delimited sets it again at the closing delimiter.
    case '"': r.state = State::JSDqStr; r.js_ctx = JsCtx::Regexp; break;
    case '\'': r.state = State::JSSqStr; r.js_ctx = JsCtx::Regexp; break;
    case '`': r.state = State::JSBqStr; r.js_ctx = JsCtx::Regexp; break;
    default:  // '/'
        if (i + 1 < s.size() && s[i + 1] == '/') { r.state = State::JSLineCmt; ++i; }
        else if (i + 1 < s.size() && s[i + 1] == '*') { r.state = State::JSBlockCmt; ++i; }
        else if (r.js_ctx == JsCtx::Regexp) r.state = State::JSRegexp;
        else if (r.js_ctx == JsCtx::DivOp) r.js_ctx = JsCtx::Regexp;
        else {
            // JsCtx::Unknown gives no way to choose, and a wrong guess would misread everything up
            // to the next delimiter, so the walk stops with an error.
            n = s.size();
            return error_context("'/' could start a division or regexp: " +
                                 go_quote(truncate_runes(s.substr(i), 32)));
        }
    }
    n = i + 1;
    return r;
}

// Inside a JS string, template literal or regexp: up to the closing delimiter.
Context t_js_delimited(const Context& c, std::string_view s, std::size_t& n) {
    std::string_view specials = "\\\"";
    if (c.state == State::JSSqStr) specials = "\\'";
    else if (c.state == State::JSBqStr) specials = "\\`";
    else if (c.state == State::JSRegexp) specials = "\\/[]";
    std::size_t k = 0;
    bool in_charset = false;
    for (;;) {
        std::size_t i = s.find_first_of(specials, k);
        if (i == npos) break;
        switch (s[i]) {
        case '\\':
            ++i;
            // The backslash would escape whatever comes after this piece of text, which is not
            // known here.
            if (i == s.size()) {
                n = s.size();
                return error_context("unfinished escape sequence in JS string: " + go_quote(s));
            }
            break;
        case '[':
            in_charset = true;
            break;
        case ']':
            in_charset = false;
            break;
        default:
            // Inside a regexp's [...] a '/' is an ordinary character: in "[/]/" the second slash
            // is the one that closes.
            if (!in_charset) {
                Context r = c;
                r.state = State::JS;
                // A finished string or regexp is a value, so a '/' right after it divides.
                r.js_ctx = JsCtx::DivOp;
                n = i + 1;
                return r;
            }
        }
        // After a backslash i already points at the escaped character, so this skips it too and an
        // escaped quote does not close the string.
        k = i + 1;
    }
    // in_charset is local and is not carried in the context, so a regexp may not be left open in
    // the middle of a charset.
    if (in_charset) {
        n = s.size();
        return error_context("unfinished JS regexp charset: " + go_quote(s));
    }
    n = s.size();
    return c;
}

// Works for JS and CSS alike; the state on entry tells which code to return to. The other fields,
// js_ctx among them, are kept from before the comment.
Context t_block_cmt(const Context& c, std::string_view s, std::size_t& n) {
    std::size_t i = s.find("*/");
    if (i == npos) { n = s.size(); return c; }
    Context r = c;
    r.state = c.state == State::JSBlockCmt ? State::JS : State::CSS;
    n = i + 2;
    return r;
}

Context t_line_cmt(const Context& c, std::string_view s, std::size_t& n) {
    std::size_t i = npos;
    if (c.state == State::JSLineCmt) {
        for (std::size_t k = 0; k < s.size();) {
            std::size_t w;
            char32_t r = decode_rune(s, k, w);
            // JS also ends a line at U+2028 and U+2029, which are multi-byte, so this branch
            // decodes runes instead of searching for bytes.
            if (r == '\n' || r == '\r' || r == 0x2028 || r == 0x2029) { i = k; break; }
            k += w;
        }
    } else {
        i = s.find_first_of("\n\f\r");
    }
    if (i == npos) { n = s.size(); return c; }
    Context r = c;
    r.state = c.state == State::JSLineCmt ? State::JS : State::CSS;
    // The line end itself belongs to the code after the comment.
    n = i;
    return r;
}

bool ends_with_css_keyword(std::string_view b, std::string_view kw) {
    if (b.size() < kw.size()) return false;
    std::size_t i = b.size() - kw.size();
    // The character before the keyword must not be a name character, or else "myurl(" would count
    // as "url(". The comparison below ignores letter case.
    if (i != 0) {
        std::size_t w;
        char32_t r = decode_last_rune(b.substr(0, i), w);
        if (is_css_nmchar(r)) return false;
    }
    return lower(b.substr(i)) == kw;
}

// Skips over CSS up to a string, a comment or a url( and leaves everything else in State::CSS. A
// '(' or '/' that starts none of these is passed over.
Context t_css(const Context& c, std::string_view s, std::size_t& n) {
    std::size_t k = 0;
    for (;;) {
        std::size_t i = s.find_first_of("(\"'/", k);
        if (i == npos) { n = s.size(); return c; }
        Context r = c;
        switch (s[i]) {
        case '(': {
            std::string_view p = s.substr(0, i);
            while (!p.empty() && std::string_view("\t\n\f\r ").find(p.back()) != npos) p.remove_suffix(1);
            if (ends_with_css_keyword(p, "url")) {
                // White space may stand between the '(' and the URL, and a quote there decides
                // which character ends it. For "url( 'a" n stops just before the 'a' and the state
                // is CSSSqURL.
                std::size_t j = i + 1;
                while (j < s.size() && std::string_view("\t\n\f\r ").find(s[j]) != npos) ++j;
                if (j != s.size() && s[j] == '"') { r.state = State::CSSDqURL; ++j; }
                else if (j != s.size() && s[j] == '\'') { r.state = State::CSSSqURL; ++j; }
                else r.state = State::CSSURL;
                n = j;
                return r;
            }
            break;
        }
        case '/':
            if (i + 1 < s.size()) {
                if (s[i + 1] == '/') { r.state = State::CSSLineCmt; n = i + 2; return r; }
                if (s[i + 1] == '*') { r.state = State::CSSBlockCmt; n = i + 2; return r; }
            }
            break;
        case '"': r.state = State::CSSDqStr; n = i + 1; return r;
        case '\'': r.state = State::CSSSqStr; n = i + 1; return r;
        }
        k = i + 1;
    }
}

// A URL's text moves its part: '?' or '#' starts the query or fragment, any
// other non-space text the part before it.
Context t_url(const Context& c, std::string_view s, std::size_t& n) {
    Context r = c;
    // The part only moves forward: once in the query or fragment, later text without '?' or '#'
    // leaves it there. Blank text does not start the URL.
    if (s.find_first_of("#?") != npos) r.url_part = UrlPart::QueryOrFrag;
    else if (eat_white_space(s, 0) != s.size() && c.url_part == UrlPart::None)
        r.url_part = UrlPart::PreQuery;
    n = s.size();
    return r;
}

Context t_css_str(const Context& c, std::string_view s, std::size_t& n) {
    std::string_view end_and_esc;
    switch (c.state) {
    case State::CSSDqStr: case State::CSSDqURL: end_and_esc = "\\\""; break;
    case State::CSSSqStr: case State::CSSSqURL: end_and_esc = "\\'"; break;
    // White space or ')' ends an unquoted URL, as it has no closing quote.
    default: end_and_esc = "\\\t\n\f\r )"; break;  // unquoted url(...)
    }
    Context r = c;
    std::size_t k = 0;
    for (;;) {
        std::size_t i = s.find_first_of(end_and_esc, k);
        if (i == npos) {
            std::size_t m;
            // CSS escapes are decoded before the URL rules see the text, so "\?" starts a query
            // just as '?' does. The state stays, since the string is still open.
            r = t_url(r, decode_css(s.substr(k)), m);
            n = s.size();
            return r;
        }
        if (s[i] == '\\') {
            ++i;
            if (i == s.size()) {
                n = s.size();
                return error_context("unfinished escape sequence in CSS string: " + go_quote(s));
            }
        } else {
            r.state = State::CSS;
            n = i + 1;
            return r;
        }
        std::size_t m;
        // Counts the text up to and including the escaped character towards the URL part, then
        // carries on behind it, so an escaped quote does not end the string.
        r = t_url(r, decode_css(s.substr(0, i + 1)), m);
        k = i + 1;
    }
}

// Runs one step of the state machine and sets n to the bytes read. For non-empty text n may be 0,
// but then the state has changed, and loops over this function depend on that to finish.
Context transition(const Context& c, std::string_view s, std::size_t& n) {
    switch (c.state) {
    case State::Text: return t_text(c, s, n);
    case State::Tag: return t_tag(c, s, n);
    case State::AttrName: return t_attr_name(c, s, n);
    case State::AfterName: return t_after_name(c, s, n);
    case State::BeforeValue: return t_before_value(c, s, n);
    case State::HTMLCmt: return t_html_cmt(c, s, n);
    // No text moves these states. For RCDATA and attribute values context_after_text finds the
    // end; Error and Dead hold to the end.
    case State::RCDATA: case State::Attr: case State::Error: case State::Dead:
        n = s.size();
        return c;
    case State::URL: case State::Srcset: return t_url(c, s, n);
    case State::JS: return t_js(c, s, n);
    case State::JSDqStr: case State::JSSqStr: case State::JSBqStr: case State::JSRegexp:
        return t_js_delimited(c, s, n);
    case State::JSBlockCmt: case State::CSSBlockCmt: return t_block_cmt(c, s, n);
    case State::JSLineCmt: case State::CSSLineCmt: return t_line_cmt(c, s, n);
    case State::CSS: return t_css(c, s, n);
    case State::CSSDqStr: case State::CSSSqStr: case State::CSSDqURL: case State::CSSSqURL:
    case State::CSSURL:
        return t_css_str(c, s, n);
    }
    n = s.size();
    return c;
}

// Index of the end tag "</tag" (any letter case) followed by a separator.
std::size_t index_tag_end(std::string_view s, std::string_view tag) {
    std::size_t base = 0;
    while (!s.empty()) {
        std::size_t i = s.find("</");
        if (i == npos) return npos;
        std::string_view rest = s.substr(i + 2);
        if (tag.size() <= rest.size() && lower(rest.substr(0, tag.size())) == tag) {
            std::string_view after = rest.substr(tag.size());
            // Without a separator the name is not finished: "</scripty>" closes no script, and
            // neither does "</script" at the very end of the text.
            if (!after.empty() && std::string_view("> \t\n\f/").find(after[0]) != npos)
                return base + i;
        }
        base += i + 2;
        s = rest;
    }
    return npos;
}

// Where the content of a script, style, textarea or title element ends.
Context t_special_tag_end(const Context& c, std::string_view s, std::size_t& n) {
    if (c.element != Element::None) {
        std::string_view tag = c.element == Element::Script ? "script"
                             : c.element == Element::Style  ? "style"
                             : c.element == Element::Textarea ? "textarea" : "title";
        std::size_t i = index_tag_end(s, tag);
        if (i != npos) { n = i; return Context{}; }
    }
    n = s.size();
    return c;
}

}  // namespace

// Takes one step through template text and reports how much it read; the caller repeats it with
// the rest and the returned context. Outside attribute values the text is first cut at the
// element's end tag; inside them the delimiter is found first, ahead of the rules of the value's
// language. consumed can be 0 while the context changes, so a caller must not take 0 as the end.
Context context_after_text(const Context& c, std::string_view s, std::size_t& consumed) {
    if (c.delim == Delim::None) {
        std::size_t i;
        Context c1 = t_special_tag_end(c, s, i);
        if (i == 0) {
            // An end tag right here: the element's content is over.
            consumed = 0;
            return c1;
        }
        // The state functions get only the text before the end tag, so "</script>" ends the
        // element even within an open JS string or comment, as in browsers.
        return transition(c, s.substr(0, i), consumed);
    }

    // Inside an attribute value: up to its closing delimiter.
    std::string_view ends = c.delim == Delim::DoubleQuote ? "\""
                          : c.delim == Delim::SingleQuote ? "'" : " \t\n\f\r>";
    // Searches the raw text, before entities are decoded: "&quot;" does not close a double-quoted
    // value, while '"' does.
    std::size_t i = s.find_first_of(ends);
    if (i == npos) i = s.size();
    if (c.delim == Delim::SpaceOrTagEnd) {
        // Characters that browsers disagree about in unquoted values.
        std::size_t j = s.substr(0, i).find_first_of("\"'<=`");
        if (j != npos) {
            consumed = s.size();
            return error_context(go_quote(s.substr(j, 1)) + " in unquoted attr: " +
                                 go_quote(s.substr(0, i)));
        }
    }
    if (i == s.size()) {
        // The value goes on: run its decoded text through its own state.
        std::string u = html_unescape(s);
        Context r = c;
        std::string_view rest = u;
        while (!rest.empty()) {
            std::size_t k;
            r = transition(r, rest, k);
            rest.remove_prefix(k);
        }
        consumed = s.size();
        return r;
    }
    // The new context keeps only the element. Whatever state the value's own language had reached
    // ends with the value, so its last piece is not run through transition.
    Element element = c.element;
    // A script with a non-JS type attribute holds no JS.
    if (c.state == State::Attr && c.element == Element::Script && c.attr == Attr::ScriptType &&
        !is_js_type(s.substr(0, i)))
        element = Element::None;
    // An unquoted value ends at white space or '>', which belongs to the tag and is left for t_tag
    // to read.
    if (c.delim != Delim::SpaceOrTagEnd) ++i;  // the closing quote
    Context r;
    r.state = State::Tag;
    r.element = element;
    consumed = i;
    return r;
}

// ---- helpers -------------------------------------------------------------

ContentType attr_type(std::string_view name) {
    std::string_view n = name;
    if (n.substr(0, 5) == "data-") {
        n.remove_prefix(5);
    } else if (auto colon = n.find(':'); colon != npos) {
        // A namespace declaration such as "xmlns:x" has a URL as its value whatever comes after
        // the colon.
        if (n.substr(0, colon) == "xmlns") return ContentType::URL;
        n.remove_prefix(colon + 1);
    }
    struct Entry { std::string_view name; ContentType t; };
    // Attributes whose names alone decide their kind (the others are plain
    // unless the heuristics below say otherwise).
    static constexpr Entry known[] = {
        {"action", ContentType::URL}, {"archive", ContentType::URL},
        {"background", ContentType::URL}, {"cite", ContentType::URL},
        {"classid", ContentType::URL}, {"codebase", ContentType::URL},
        {"data", ContentType::URL}, {"formaction", ContentType::URL},
        {"href", ContentType::URL}, {"icon", ContentType::URL},
        {"longdesc", ContentType::URL}, {"manifest", ContentType::URL},
        {"poster", ContentType::URL}, {"profile", ContentType::URL},
        {"src", ContentType::URL}, {"usemap", ContentType::URL},
        {"xmlns", ContentType::URL}, {"style", ContentType::CSS},
        {"srcset", ContentType::Srcset}, {"srcdoc", ContentType::HTML},
        {"srclang", ContentType::Plain},
        // Attributes whose values change how other content is read.
        {"accept-charset", ContentType::Unsafe}, {"async", ContentType::Unsafe},
        {"charset", ContentType::Unsafe}, {"content", ContentType::Unsafe},
        {"defer", ContentType::Unsafe}, {"enctype", ContentType::Unsafe},
        {"form", ContentType::Unsafe}, {"formenctype", ContentType::Unsafe},
        {"formmethod", ContentType::Unsafe}, {"http-equiv", ContentType::Unsafe},
        {"method", ContentType::Unsafe}, {"pattern", ContentType::Unsafe},
        {"rel", ContentType::Unsafe}, {"sandbox", ContentType::Unsafe},
        {"type", ContentType::Unsafe}, {"value", ContentType::Unsafe},
    };
    // The table goes before the heuristics, or "srcset", "srcdoc" and "srclang" would be taken for
    // URLs because they contain "src".
    for (const Entry& e : known)
        if (e.name == n) return e.t;
    // Event handlers such as "onclick". Prefixes are already gone, so "data-onclick" is treated as
    // JS too.
    if (n.substr(0, 2) == "on") return ContentType::JS;
    // Custom names that hint at an address, such as "data-thumburl", are handled as URLs.
    if (n.find("src") != npos || n.find("uri") != npos || n.find("url") != npos)
        return ContentType::URL;
    return ContentType::Plain;
}

// Compares the type without its parameters, letter case and outer white space: "Text/JavaScript ;
// charset=utf-8" becomes "text/javascript".
bool is_js_type(std::string_view mime) {
    std::string m = lower(mime);
    if (auto semi = m.find(';'); semi != std::string::npos) m.resize(semi);
    auto b = m.find_first_not_of(" \t\n\f\r");
    auto e = m.find_last_not_of(" \t\n\f\r");
    // The test for npos is needed because substr throws when it starts past the end, as it would
    // for a blank type.
    m = b == std::string::npos ? std::string() : m.substr(b, e - b + 1);
    static constexpr std::string_view js[] = {
        "application/ecmascript", "application/javascript", "application/json",
        "application/ld+json", "application/x-ecmascript", "application/x-javascript",
        "module", "text/ecmascript", "text/javascript", "text/javascript1.0",
        "text/javascript1.1", "text/javascript1.2", "text/javascript1.3",
        "text/javascript1.4", "text/javascript1.5", "text/jscript", "text/livescript",
        "text/x-ecmascript", "text/x-javascript"};
    return std::find(std::begin(js), std::end(js), m) != std::end(js);
}

// Every code point from 0x80 up counts, except surrogates and U+FFFE and U+FFFF.
// ends_with_css_keyword uses this to find where a word begins.
bool is_css_nmchar(char32_t r) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') ||
           r == '-' || r == '_' || (r >= 0x80 && r <= 0xd7ff) || (r >= 0xe000 && r <= 0xfffd) ||
           (r >= 0x10000 && r <= 0x10ffff);
}

// Accepts ASCII only. next_js_ctx passes single bytes, so the bytes of a multi-byte character end
// the word.
bool is_js_ident_part(char32_t r) {
    return r == '$' || (r >= '0' && r <= '9') || (r >= 'A' && r <= 'Z') || r == '_' ||
           (r >= 'a' && r <= 'z');
}

std::string decode_css(std::string_view s) {
    if (s.find('\\') == npos) return std::string(s);
    std::string b;
    b.reserve(s.size());
    while (!s.empty()) {
        std::size_t i = s.find('\\');
        if (i == npos) i = s.size();
        b.append(s.substr(0, i));
        s.remove_prefix(i);
        // What remains is either nothing or a lone backslash with nothing to escape, which is
        // dropped.
        if (s.size() < 2) break;
        if (is_hex(s[1])) {
            // \ and up to six hex digits, then one optional white space.
            std::size_t j = 2;
            while (j < s.size() && j < 7 && is_hex(s[j])) ++j;
            std::uint32_t r = 0;
            for (std::size_t k = 1; k < j; ++k) r = r * 16 + static_cast<std::uint32_t>(hex_val(s[k]));
            // Six digits can exceed the Unicode range; the last digit is then given back as plain
            // text. "\110000" becomes U+11000 followed by "0". One step is enough, since 0xFFFFFF
            // / 16 is below 0x10FFFF.
            if (r > 0x10FFFF) { r /= 16; --j; }
            append_rune(b, r);
            s.remove_prefix(j);
            // The white space only marks the end of the digits and is not part of the value: "\41
            // b" decodes to "Ab". A CR LF pair counts as one.
            if (s.substr(0, 2) == "\r\n") s.remove_prefix(2);
            else if (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\f' || s[0] == '\r'))
                s.remove_prefix(1);
        } else {
            // The escaped character stands for itself. It is copied as a whole rune, so a
            // multi-byte character is not split.
            std::size_t w;
            decode_rune(s, 1, w);
            b.append(s.substr(1, w));
            s.remove_prefix(1 + w);
        }
    }
    return b;
}

namespace {
// Windows-1252 code points for numeric references 0x80..0x9F, as browsers
// read them.
constexpr char32_t kC1[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
}  // namespace

// Decodes in one pass and does not look at its own output again, so "&amp;lt;" gives "&lt;" and
// not "<". A reference it does not recognise is copied as written.
std::string html_unescape(std::string_view s) {
    if (s.find('&') == npos) return std::string(s);
    // legacy marks the names that HTML also accepts without the closing semicolon.
    struct Named { std::string_view name; char32_t r; bool legacy; };
    static constexpr Named named[] = {
        {"amp", '&', true}, {"lt", '<', true}, {"gt", '>', true}, {"quot", '"', true},
        {"apos", '\'', false}, {"nbsp", 0xA0, true}, {"copy", 0xA9, true}, {"reg", 0xAE, true},
        {"Tab", '\t', false}, {"NewLine", '\n', false}, {"excl", '!', false},
        {"num", '#', false}, {"dollar", '$', false}, {"percnt", '%', false},
        {"lpar", '(', false}, {"rpar", ')', false}, {"ast", '*', false}, {"plus", '+', false},
        {"comma", ',', false}, {"period", '.', false}, {"sol", '/', false},
        {"colon", ':', false}, {"semi", ';', false}, {"equals", '=', false},
        {"quest", '?', false}, {"commat", '@', false}, {"lsqb", '[', false},
        {"bsol", '\\', false}, {"rsqb", ']', false}, {"grave", '`', false},
        {"lcub", '{', false}, {"verbar", '|', false}, {"rcub", '}', false},
        {"AMP", '&', true}, {"LT", '<', true}, {"GT", '>', true}, {"QUOT", '"', true},
        {"lbrack", '[', false}, {"rbrack", ']', false}, {"lbrace", '{', false},
        {"rbrace", '}', false}, {"lowbar", '_', false}, {"midast", '*', false},
        {"vert", '|', false}, {"VerticalLine", '|', false}, {"hyphen", 0x2010, false},
        {"hellip", 0x2026, false}, {"mdash", 0x2014, false}, {"ndash", 0x2013, false},
        {"lsquo", 0x2018, false}, {"rsquo", 0x2019, false}, {"ldquo", 0x201C, false},
        {"rdquo", 0x201D, false}, {"laquo", 0xAB, true}, {"raquo", 0xBB, true},
        {"eacute", 0xE9, true}, {"uuml", 0xFC, true}, {"ouml", 0xF6, true},
        {"auml", 0xE4, true}, {"szlig", 0xDF, true}};
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '&') { out += s[i++]; continue; }
        std::size_t j = i + 1;
        if (j < s.size() && s[j] == '#') {
            ++j;
            bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
            if (hex) ++j;
            std::size_t start = j;
            std::uint64_t v = 0;
            while (j < s.size() && (hex ? is_hex(s[j]) : (s[j] >= '0' && s[j] <= '9'))) {
                v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(hex_val(s[j]));
                // Holds the value just above the Unicode range, so a long run of digits cannot
                // overflow and is still seen as invalid below.
                if (v > 0x10FFFF) v = 0x110000;
                ++j;
            }
            // "&#" or "&#x" without digits is no reference; only the '&' is copied here and the
            // rest follows as ordinary text.
            if (j == start) { out += s[i++]; continue; }
            if (j < s.size() && s[j] == ';') ++j;
            char32_t r = static_cast<char32_t>(v);
            // "&#x80;" gives kC1[0], U+20AC. Zero, surrogates and values beyond U+10FFFF become
            // U+FFFD.
            if (r >= 0x80 && r <= 0x9F) r = kC1[r - 0x80];
            else if (r == 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
            append_rune(out, r);
            i = j;
            continue;
        }
        std::size_t k = j;
        while (k < s.size() && ascii_alnum(s[k])) ++k;
        std::string_view word = s.substr(j, k - j);
        bool done = false;
        for (const Named& e : named) {
            if (word == e.name && k < s.size() && s[k] == ';') {
                append_rune(out, e.r); i = k + 1; done = true; break;
            }
            // Matches a prefix of the word, so "&ampx" gives "&x". i moves past the name alone,
            // and the remaining letters are copied as text.
            if (e.legacy && word.substr(0, e.name.size()) == e.name) {
                append_rune(out, e.r); i = j + e.name.size(); done = true; break;
            }
        }
        if (!done) out += s[i++];
    }
    return out;
}

}  // namespace gotemplate::html
