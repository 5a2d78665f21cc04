// tmpl/html/context.cpp: the context automaton over literal template text.
//
// advance_text() splits the text into regions by what bounds them: in tag
// and text states the text is scanned directly; inside an attribute value
// the value's end is found first (its quote, or a space or '>' when
// unquoted) and the decoded value is scanned by the value's own language;
// inside script, style, textarea and title content the element's end tag
// is found first and the content before it is scanned by the element's
// language (languages.cpp). Markup is scanned here: text (where a stray '<'
// is written "&lt;" and HTML comments are dropped), tags, attribute names
// and their kinds, the start and end of values, and the comment pieces of
// script and style content, which are dropped too.
#include "tmpl/html/context.hpp"

#include <array>
#include <cstdint>

#include "tmpl/html/entities.hpp"
#include "tmpl/html/lexical.hpp"
#include "unicase/case.hpp"

namespace tmpl::html {
namespace {

using namespace lexical;

// ---- printed names ---------------------------------------------------------

constexpr std::string_view kStateNames[] = {
    "stateText", "stateTag", "stateAttrName", "stateAfterName", "stateBeforeValue",
    "stateHTMLCmt", "stateRCDATA", "stateAttr", "stateURL", "stateSrcset", "stateJS",
    "stateJSDqStr", "stateJSSqStr", "stateJSBqStr", "stateJSRegexp", "stateJSBlockCmt",
    "stateJSLineCmt", "stateCSS", "stateCSSDqStr", "stateCSSSqStr", "stateCSSDqURL",
    "stateCSSSqURL", "stateCSSURL", "stateCSSBlockCmt", "stateCSSLineCmt", "stateError",
    "stateDead"};
constexpr std::string_view kDelimNames[] = {"delimNone", "delimDoubleQuote", "delimSingleQuote",
                                            "delimSpaceOrTagEnd"};
constexpr std::string_view kUrlNames[] = {"urlPartNone", "urlPartPreQuery", "urlPartQueryOrFrag",
                                          "urlPartUnknown"};
constexpr std::string_view kJsNames[] = {"jsCtxRegexp", "jsCtxDivOp", "jsCtxUnknown"};
constexpr std::string_view kAttrNames[] = {"attrNone",  "attrScript", "attrScriptType",
                                           "attrStyle", "attrURL",    "attrSrcset"};
constexpr std::string_view kElementNames[] = {"elementNone", "elementScript", "elementStyle",
                                              "elementTextarea", "elementTitle"};

// ---- what names mean -----------------------------------------------------------

Element element_of(std::string_view tag) {
    if (unicase::EqualFoldASCII(tag, "script")) return Element::Script;
    if (unicase::EqualFoldASCII(tag, "style")) return Element::Style;
    if (unicase::EqualFoldASCII(tag, "textarea")) return Element::Textarea;
    if (unicase::EqualFoldASCII(tag, "title")) return Element::Title;
    return Element::None;
}

std::string_view element_tag(Element e) {
    switch (e) {
        case Element::Script: return "script";
        case Element::Style: return "style";
        case Element::Textarea: return "textarea";
        case Element::Title: return "title";
        case Element::None: break;
    }
    return "";
}

// Attributes whose values are URLs, by the HTML standard's list; other known
// attributes that a name test below would misread are plain.
constexpr std::string_view kUrlAttrs[] = {"action",   "archive",  "background", "cite",
                                          "classid",  "codebase", "data",       "formaction",
                                          "href",     "icon",     "longdesc",   "manifest",
                                          "poster",   "profile",  "src",        "usemap",
                                          "xmlns"};
constexpr std::string_view kPlainAttrs[] = {"srcdoc", "srclang"};

AttrKind attr_kind(std::string_view raw, Element element) {
    std::string name = unicase::ToLowerASCII(raw);
    std::string_view n = name;
    if (auto colon = n.find(':'); colon != std::string_view::npos) {
        if (n.substr(0, colon) == "xmlns") return AttrKind::URL;
        n = n.substr(colon + 1);
    }
    if (n.starts_with("data-")) n = n.substr(5);
    if (n == "type" && element == Element::Script) return AttrKind::ScriptType;
    if (n == "style") return AttrKind::Style;
    if (n == "srcset") return AttrKind::Srcset;
    for (auto u : kUrlAttrs)
        if (n == u) return AttrKind::URL;
    for (auto p : kPlainAttrs)
        if (n == p) return AttrKind::None;
    if (n.starts_with("on")) return AttrKind::Script;
    if (n.find("src") != std::string_view::npos || n.find("uri") != std::string_view::npos ||
        n.find("url") != std::string_view::npos)
        return AttrKind::URL;
    return AttrKind::None;
}

// Whether a script element's type attribute names JavaScript (or JSON).
bool names_javascript(std::string_view v) {
    std::string t = unicase::ToLowerASCII(v);
    if (auto semi = t.find(';'); semi != std::string::npos) t.resize(semi);
    std::size_t b = 0, e = t.size();
    while (b < e && kHtmlSpace[static_cast<unsigned char>(t[b])]) ++b;
    while (e > b && kHtmlSpace[static_cast<unsigned char>(t[e - 1])]) --e;
    std::string_view m(t.data() + b, e - b);
    static constexpr std::string_view kTypes[] = {
        "application/ecmascript", "application/javascript", "application/json",
        "application/ld+json", "application/x-ecmascript", "application/x-javascript",
        "module", "text/ecmascript", "text/javascript", "text/javascript1.0",
        "text/javascript1.1", "text/javascript1.2", "text/javascript1.3",
        "text/javascript1.4", "text/javascript1.5", "text/jscript", "text/livescript",
        "text/x-ecmascript", "text/x-javascript"};
    for (auto k : kTypes)
        if (m == k) return true;
    return false;
}

State value_state(AttrKind a) {
    switch (a) {
        case AttrKind::Script: return State::JS;
        case AttrKind::Style: return State::CSS;
        case AttrKind::URL: return State::URL;
        case AttrKind::Srcset: return State::Srcset;
        case AttrKind::None:
        case AttrKind::ScriptType: break;
    }
    return State::Attr;
}

// ---- the driver over one text node ---------------------------------------------

class Walker {
public:
    Walker(Failures& arena, std::string& out) : scan_(arena), out_(out) {}

    Context run(Context c, std::string_view s) {
        std::size_t i = 0;
        // A comment that the text starts in (from the text before it) is a
        // piece of this text too.
        piece_ = c.delim == Delim::None && comment_state(c.state);
        block_ = is_block_comment(c.state);
        opened_ = false;
        piece_start_ = 0;
        moved_ = false;
        std::size_t start = out_.size();
        while (i < s.size() && !c.is_error()) {
            if (c.delim != Delim::None) {
                i = attr_value(c, s, i);
                continue;
            }
            std::size_t bound = s.size();
            if (c.element != Element::None) {
                std::string_view tag = element_tag(c.element);
                std::size_t end = find_end_tag(s, i, tag);
                if (end == i) {
                    close_piece(i, true);
                    std::size_t after = i + 2 + tag.size();
                    write(s.substr(i, after - i));
                    c = Context{};
                    c.state = State::Tag;
                    i = after;
                    continue;
                }
                if (end != std::string_view::npos) bound = end;
            }
            std::string_view region = s.substr(0, bound);
            if (in_content(c.state)) {
                i = language_step(c, region, i);
            } else {
                i = markup(c, region, i);
            }
        }
        if (!c.is_error()) close_piece(s.size(), false);
        // A text that drops or escapes nothing is written as it stands,
        // even when a comment it ends held nothing (as the reference
        // engine writes it).
        if (!moved_) {
            out_.resize(start);
            out_.append(s);
        }
        return c;
    }

private:
    static bool in_content(State st) {
        return st != State::Text && st != State::Tag && st != State::AttrName &&
               st != State::AfterName && st != State::BeforeValue && st != State::HTMLCmt;
    }

    void write(std::string_view b) { out_.append(b); }

    // Text, tags, attribute names and HTML comments: scanned directly.
    std::size_t markup(Context& c, std::string_view s, std::size_t i) {
        switch (c.state) {
            case State::Text: return text(c, s, i);
            case State::HTMLCmt: {
                auto e = s.find("-->", i);
                moved_ = true;
                if (e == std::string_view::npos) return s.size();
                c.state = State::Text;
                return e + 3;
            }
            case State::Tag: return tag(c, s, i);
            case State::AttrName: return attr_name(c, s, i, i);
            case State::AfterName: {
                std::size_t j = skip_space(s, i);
                if (j == s.size()) { write(s.substr(i)); return j; }
                if (s[j] == '=') {
                    c.state = State::BeforeValue;
                    write(s.substr(i, j + 1 - i));
                    return j + 1;
                }
                c.state = State::Tag;
                c.attr = AttrKind::None;
                write(s.substr(i, j - i));
                return j;
            }
            case State::BeforeValue: {
                std::size_t j = skip_space(s, i);
                write(s.substr(i, j - i));
                if (j == s.size()) return j;
                c.state = value_state(c.attr);
                if (s[j] == '"' || s[j] == '\'') {
                    c.delim = s[j] == '"' ? Delim::DoubleQuote : Delim::SingleQuote;
                    write(s.substr(j, 1));
                    ++j;
                } else {
                    c.delim = Delim::SpaceOrTagEnd;
                }
                value_.clear();
                return j;
            }
            default:
                write(s.substr(i));
                return s.size();
        }
    }

    static std::size_t skip_space(std::string_view s, std::size_t i) {
        while (i < s.size() && kHtmlSpace[static_cast<unsigned char>(s[i])]) ++i;
        return i;
    }

    std::size_t text(Context& c, std::string_view s, std::size_t i) {
        for (std::size_t k = i;;) {
            k = s.find('<', k);
            if (k == std::string_view::npos) {
                write(s.substr(i));
                return s.size();
            }
            if (k + 9 <= s.size() && unicase::EqualFoldASCII(s.substr(k, 9), "<!doctype")) {
                // A document type declaration is written as it stands.
                k += 9;
                continue;
            }
            if (s.substr(k + 1, 3) == "!--") {
                write(s.substr(i, k - i));
                moved_ = true;
                c.state = State::HTMLCmt;
                return k + 4;
            }
            std::size_t j = k + 1;
            bool end_tag = j < s.size() && s[j] == '/';
            if (end_tag) ++j;
            if (j < s.size() && is_letter(static_cast<unsigned char>(s[j]))) {
                std::size_t e = tag_name_end(s, j);
                write(s.substr(i, e - i));
                c.state = State::Tag;
                c.element = end_tag ? Element::None : element_of(s.substr(j, e - j));
                return e;
            }
            write(s.substr(i, k - i));
            write("&lt;");
            moved_ = true;
            i = k + 1;
            k = i;
        }
    }

    std::size_t tag(Context& c, std::string_view s, std::size_t i) {
        std::size_t j = skip_space(s, i);
        if (j == s.size()) { write(s.substr(i)); return j; }
        if (s[j] == '>') {
            write(s.substr(i, j + 1 - i));
            Element el = c.element;
            c = Context{};
            c.element = el;
            switch (c.element) {
                case Element::Script: c.state = State::JS; c.js = JsCtx::Regexp; break;
                case Element::Style: c.state = State::CSS; break;
                case Element::Textarea:
                case Element::Title: c.state = State::RCDATA; break;
                case Element::None: c.state = State::Text; break;
            }
            return j + 1;
        }
        if (s[j] == '=') {
            c = scan_.fail("expected space, attr name, or end of tag, but got " +
                           quoted(s.substr(j)));
            return s.size();
        }
        return attr_name(c, s, i, j);
    }

    // An attribute name from j (the step began at `from`, where the reference
    // engine's error text starts quoting).
    std::size_t attr_name(Context& c, std::string_view s, std::size_t from, std::size_t j) {
        std::size_t e = j;
        while (e < s.size() && !kHtmlSpace[static_cast<unsigned char>(s[e])] && s[e] != '=' &&
               s[e] != '>') {
            if (s[e] == '"' || s[e] == '\'' || s[e] == '<') {
                c = scan_.fail(quoted(s.substr(e, 1)) + " in attribute name: " +
                               quoted32(s.substr(from)));
                return s.size();
            }
            ++e;
        }
        write(s.substr(from, e - from));
        // A name that continues one begun before (by a value) keeps its kind.
        if (c.state == State::Tag) c.attr = attr_kind(s.substr(j, e - j), c.element);
        c.state = e == s.size() ? State::AttrName : State::AfterName;
        return e;
    }

    // Inside an attribute value: up to its end, the decoded value is read by
    // the value's language; the bytes are written as they stand.
    std::size_t attr_value(Context& c, std::string_view s, std::size_t i) {
        std::size_t e;
        if (c.delim == Delim::SpaceOrTagEnd) {
            e = find_in(s, i, kUnquotedEnd);
            std::size_t stop = e == std::string_view::npos ? s.size() : e;
            std::size_t bad = find_in(s.substr(0, stop), i, kUnquotedBad);
            if (bad != std::string_view::npos) {
                c = scan_.fail(quoted(s.substr(bad, 1)) + " in unquoted attr: " +
                               quoted(s.substr(i, stop - i)));
                return s.size();
            }
        } else {
            e = s.find(c.delim == Delim::DoubleQuote ? '"' : '\'', i);
        }
        std::size_t stop = e == std::string_view::npos ? s.size() : e;
        std::string decoded = decode_references(s.substr(i, stop - i));
        if (c.attr == AttrKind::ScriptType) value_ += decoded;
        Context inner = c;
        std::size_t k = 0;
        scan_.closed_value = e != std::string_view::npos;
        while (k < decoded.size() && !inner.is_error()) {
            Step st = scan_.step(inner, decoded, k);
            inner = st.c;
            k += st.used;
        }
        scan_.closed_value = false;
        write(s.substr(i, stop - i));
        if (inner.is_error()) {
            c = inner;
            return s.size();
        }
        c = inner;
        if (e == std::string_view::npos) return s.size();
        // The value ends: back in the tag.
        if (c.attr == AttrKind::ScriptType && !names_javascript(value_)) c.element = Element::None;
        Element el = c.element;
        c = Context{};
        c.state = State::Tag;
        c.element = el;
        if (s[e] == '"' || s[e] == '\'') {
            write(s.substr(e, 1));
            return e + 1;
        }
        return e;
    }

    // One step of element content (JS, CSS, RCDATA) within region, with JS
    // and CSS comments dropped: each comment piece of a text is written as a
    // space when it holds anything after its opener (block comments only).
    std::size_t language_step(Context& c, std::string_view region, std::size_t k) {
        if (c.state == State::RCDATA) {
            // A '<' that ends nothing is written as text, but for that of a
            // document type declaration (as in element text).
            for (std::size_t p = k; p < region.size(); ++p) {
                if (region[p] == '<' && unicase::EqualFoldASCII(region.substr(p, 9), "<!doctype")) {
                    out_.append(region.substr(p, 9));
                    p += 8;
                } else if (region[p] == '<') {
                    write("&lt;");
                    moved_ = true;
                } else {
                    out_.push_back(region[p]);
                }
            }
            return region.size();
        }
        if (c.delim != Delim::None || c.element == Element::None) {
            Step st = scan_.step(c, region, k);
            c = st.c;
            write(region.substr(k, st.used));
            return k + st.used;
        }
        Step st = scan_.step(c, region, k);
        if (st.c.is_error()) {
            c = st.c;
            return region.size();
        }
        bool was = comment_state(c.state), now = comment_state(st.c.state);
        if (was || now) moved_ = true;
        if (was && c.state == State::JSBlockCmt && has_line_end(region.substr(k, st.used)))
            newline_ = true;
        if (!was && now) {
            write(region.substr(k, st.used - 2));
            piece_ = true;
            opened_ = true;
            newline_ = false;
            piece_start_ = k + st.used;
        } else if (was && !now) {
            if (is_block_comment(c.state)) write(newline_ ? "\n" : " ");
            piece_ = false;
            opened_ = false;
            newline_ = false;
        } else if (!was) {
            write(region.substr(k, st.used));
        }
        block_ = is_block_comment(st.c.state);
        c = st.c;
        return k + st.used;
    }

    // Ends the comment piece open at `at` (the text's end, or an end tag).
    void close_piece(std::size_t at, bool by_end_tag) {
        if (piece_ && block_) {
            bool body = at > piece_start_;
            if (body) write(newline_ ? "\n" : " ");
            if (by_end_tag) write(" ");
        }
        piece_ = false;
        opened_ = false;
        newline_ = false;
        piece_start_ = at;
    }

    // Whether JS text holds a line terminator (a block comment holding one
    // stands for a line end).
    static bool has_line_end(std::string_view s) {
        return s.find_first_of("\n\r") != std::string_view::npos ||
               s.find("\xe2\x80\xa8") != std::string_view::npos ||
               s.find("\xe2\x80\xa9") != std::string_view::npos;
    }

    // The start of "</tag" (any case) followed by a space, '/' or '>', or npos.
    static std::size_t find_end_tag(std::string_view s, std::size_t i, std::string_view tag) {
        for (std::size_t k = s.find("</", i); k != std::string_view::npos; k = s.find("</", k + 1)) {
            std::size_t e = k + 2 + tag.size();
            if (e >= s.size()) continue;
            if (!unicase::EqualFoldASCII(s.substr(k + 2, tag.size()), tag)) continue;
            unsigned char n = static_cast<unsigned char>(s[e]);
            if (kHtmlSpace[n] || n == '/' || n == '>') return k;
        }
        return std::string_view::npos;
    }

    LanguageScanner scan_;
    std::string& out_;
    std::string value_;   // a script type attribute's value so far
    bool piece_ = false;      // in a comment piece (of element content)
    bool opened_ = false;     // the piece's opener is in this text
    bool block_ = false;      // the piece is a block comment
    bool newline_ = false;    // the piece (a JS block comment) holds a line end
    bool moved_ = false;      // the text drops or escapes something
    std::size_t piece_start_ = 0;
};

}  // namespace

std::string_view name_of(State s) { return kStateNames[static_cast<int>(s)]; }

std::string describe(const Context& c) {
    std::string r = "{";
    r += kStateNames[static_cast<int>(c.state)];
    r += ' ';
    r += kDelimNames[static_cast<int>(c.delim)];
    r += ' ';
    r += kUrlNames[static_cast<int>(c.url)];
    r += ' ';
    r += kJsNames[static_cast<int>(c.js)];
    r += ' ';
    r += kAttrNames[static_cast<int>(c.attr)];
    r += ' ';
    r += kElementNames[static_cast<int>(c.element)];
    r += ' ';
    r += c.fail ? std::string_view(c.fail->text) : std::string_view("<nil>");
    r += '}';
    return r;
}

std::string copy_suffix(const Context& c) {
    if (c.state == State::Text && c.delim == Delim::None && c.url == UrlPart::None &&
        c.js == JsCtx::Regexp && c.attr == AttrKind::None && c.element == Element::None)
        return "";
    std::string r = "$htmltemplate_";
    r += kStateNames[static_cast<int>(c.state)];
    if (c.delim != Delim::None) (r += '_') += kDelimNames[static_cast<int>(c.delim)];
    if (c.url != UrlPart::None) (r += '_') += kUrlNames[static_cast<int>(c.url)];
    if (c.js != JsCtx::Regexp) (r += '_') += kJsNames[static_cast<int>(c.js)];
    if (c.attr != AttrKind::None) (r += '_') += kAttrNames[static_cast<int>(c.attr)];
    if (c.element != Element::None) (r += '_') += kElementNames[static_cast<int>(c.element)];
    return r;
}

Context failed(Failures& arena, std::string text, std::uint32_t pos, const void* tree) {
    arena.push_back(Failure{std::move(text), pos, tree});
    Context c;
    c.state = State::Error;
    c.fail = &arena.back();
    return c;
}

Context advance_text(Context c, std::string_view text, std::string& out, Failures& arena) {
    Walker w(arena, out);
    return w.run(c, text);
}

// What a value printed in each state begins: inside a tag it is the start
// of an attribute name, right after "=" the start of an unquoted value of
// the attribute's kind; anywhere else it starts nothing new.
constexpr std::size_t kStateCount = static_cast<std::size_t>(State::Dead) + 1;

enum class ValueBegins : std::uint8_t { Nothing, AttrName, UnquotedValue };

constexpr std::array<ValueBegins, kStateCount> value_table() {
    std::array<ValueBegins, kStateCount> t{};
    t[static_cast<std::size_t>(State::Tag)] = ValueBegins::AttrName;
    t[static_cast<std::size_t>(State::AfterName)] = ValueBegins::AttrName;
    t[static_cast<std::size_t>(State::BeforeValue)] = ValueBegins::UnquotedValue;
    return t;
}
constexpr std::array<ValueBegins, kStateCount> kValueBegins = value_table();

Context value_start(Context c) {
    switch (kValueBegins[static_cast<std::size_t>(c.state)]) {
        case ValueBegins::Nothing: return c;
        case ValueBegins::AttrName: c.state = State::AttrName; break;
        case ValueBegins::UnquotedValue:
            c.state = value_state(c.attr);
            c.delim = Delim::SpaceOrTagEnd;
            break;
    }
    c.attr = AttrKind::None;
    return c;
}

bool within_comment(const Context& c) { return comment_state(c.state); }

namespace {

// The fields in which two contexts differ, one bit each.
constexpr unsigned kDiffState = 1, kDiffDelim = 2, kDiffUrl = 4, kDiffJs = 8, kDiffAttr = 16,
                   kDiffElement = 32;

unsigned differing_fields(const Context& a, const Context& b) {
    return (a.state != b.state ? kDiffState : 0) | (a.delim != b.delim ? kDiffDelim : 0) |
           (a.url != b.url ? kDiffUrl : 0) | (a.js != b.js ? kDiffJs : 0) |
           (a.attr != b.attr ? kDiffAttr : 0) | (a.element != b.element ? kDiffElement : 0);
}

// Branches that agree on everything but one field of uncertain knowledge
// join with that field unknown: where a URL has got to, or whether a JS '/'
// would divide. Any other difference has no common context.
Context joined(Context a, unsigned diff, bool& ok) {
    ok = true;
    switch (diff) {
        case 0: return a;
        case kDiffUrl: a.url = UrlPart::Unknown; return a;
        case kDiffJs: a.js = JsCtx::Unknown; return a;
        default: ok = false; return a;
    }
}

}  // namespace

Context merge_branches(const Context& a, const Context& b, Failures& arena, std::string_view what,
             std::uint32_t pos, const void* tree) {
    // A failure wins (the first branch's first); a branch that cannot fall
    // through (after break or continue) adds no constraint.
    if (a.is_error()) return a;
    if (b.is_error()) return b;
    if (a.state == State::Dead) return b;
    if (b.state == State::Dead) return a;
    bool ok = false;
    Context j = joined(a, differing_fields(a, b), ok);
    if (ok) return j;
    // A branch that ends inside a tag, before an attribute name or value,
    // may still agree with the other once the value that follows there is
    // taken as having started.
    const Context sa = value_start(a), sb = value_start(b);
    if (!(sa == a && sb == b)) {
        j = joined(sa, differing_fields(sa, sb), ok);
        if (ok) return j;
    }
    std::string text = "{{";
    text += what;
    text += "}} branches end in different contexts: ";
    text += describe(a);
    text += ", ";
    text += describe(b);
    return failed(arena, std::move(text), pos, tree);
}

}  // namespace tmpl::html
