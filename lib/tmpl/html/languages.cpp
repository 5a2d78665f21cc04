// tmpl/html/languages.cpp: the context automaton inside attribute values
// and element content — URLs and srcset (where the URL part stands),
// JavaScript (strings, regexps, template literals, comments, and whether a
// '/' starts a regexp or divides, from ECMAScript's lexical grammar) and CSS
// (strings, url(...), comments). Each state has a table of the bytes that can
// change it; the scanner skips every other byte in bulk and acts on those.
#include <string>

#include "tmpl/html/lexical.hpp"
#include "unicase/case.hpp"

namespace tmpl::html::lexical {
namespace {

// The scanners' default branches rely on these sets: in js and js_regexp whatever reaches default
// is taken as '/', in css as '(', and in the string scanners any stop but the backslash ends the
// string. A byte added to a set needs its own branch first.
constexpr ByteSet kJsStops = bytes("\"'`/");
constexpr ByteSet kJsDqStops = bytes("\\\"");
constexpr ByteSet kJsSqStops = bytes("\\'");
constexpr ByteSet kJsBqStops = bytes("\\`");
constexpr ByteSet kJsRegexpStops = bytes("\\/[");
constexpr ByteSet kJsCharsetStops = bytes("\\]");
constexpr ByteSet kCssStops = bytes("\"'/(");
// An unquoted url(...) body has no closing quote, so a blank ends it as well as ')'.
constexpr ByteSet kCssUrlStops = bytes("\\ \t\n\f\r)");
constexpr ByteSet kCssDqStops = bytes("\\\"");
constexpr ByteSet kCssSqStops = bytes("\\'");

// Where a '/' after this JS text would start a regexp: decided by the last
// token of the text (its trailing blanks skipped); text of blanks alone
// leaves the previous answer.
JsCtx js_ctx_after(std::string_view s, JsCtx before) {
    std::size_t e = s.size();
    for (;;) {
        if (e == 0) return before;
        unsigned char c = static_cast<unsigned char>(s[e - 1]);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') { --e; continue; }
        // U+2028 and U+2029 are JS line terminators, three bytes each in UTF-8 (E2 80 A8 and E2 80
        // A9), so they are skipped as blanks.
        if (e >= 3 && c == 0xa8 && s[e - 2] == '\x80' && s[e - 3] == '\xe2') { e -= 3; continue; }
        if (e >= 3 && c == 0xa9 && s[e - 2] == '\x80' && s[e - 3] == '\xe2') { e -= 3; continue; }
        break;
    }
    unsigned char c = static_cast<unsigned char>(s[e - 1]);
    // An even run is made of whole ++ or -- operators, an odd one leaves a binary or unary sign
    // last: after "x++" a '/' divides, after "x+" or "x+++" it starts a regexp.
    if (c == '+' || c == '-') {
        std::size_t run = 0;
        while (run < e && s[e - 1 - run] == static_cast<char>(c)) ++run;
        return run % 2 == 1 ? JsCtx::Regexp : JsCtx::DivOp;
    }
    // A dot after a digit ends a number such as "1.", which can be divided.
    if (c == '.') return (e >= 2 && is_digit(static_cast<unsigned char>(s[e - 2]))) ? JsCtx::DivOp
                                                                                     : JsCtx::Regexp;
    // ')' and ']' are absent, so a '/' after them divides; '}' is present, so after it a '/'
    // starts a regexp.
    static constexpr ByteSet kBeforeRegexp = bytes("!%&(*,:;<=>?[^{|}~");
    if (kBeforeRegexp[c]) return JsCtx::Regexp;
    if (is_js_word(c)) {
        // The whole word is taken before comparing: "return" is followed by a regexp, but
        // "myreturn" is a plain name and gives DivOp.
        std::size_t b = e;
        while (b > 0 && is_js_word(static_cast<unsigned char>(s[b - 1]))) --b;
        std::string_view w = s.substr(b, e - b);
        static constexpr std::string_view kKeywords[] = {
            "break", "case", "continue", "delete", "do", "else", "finally", "in",
            "instanceof", "return", "throw", "try", "typeof", "void"};
        for (auto k : kKeywords)
            if (w == k) return JsCtx::Regexp;
    }
    return JsCtx::DivOp;
}

// Gives the offset of the line terminator's first byte, or npos if there is none; a three-byte
// terminator counts only when all its bytes are in s.
std::size_t line_end(std::string_view s) {
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (s[k] == '\n' || s[k] == '\r') return k;
        if (s[k] == '\xe2' && k + 2 < s.size() && s[k + 1] == '\x80' &&
            (s[k + 2] == '\xa8' || s[k + 2] == '\xa9'))
            return k;
    }
    return std::string_view::npos;
}

bool css_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Bytes from 0x80 up count as name bytes, so a non-ASCII letter directly before "url(" makes it
// part of a longer name.
bool css_name_byte(unsigned char c) {
    return is_letter(c) || is_digit(c) || c == '-' || c == '_' || c >= 0x80;
}

}  // namespace

// A URL starts at its first byte that is not a space.
UrlPart url_part_after(std::string_view s, UrlPart before) {
    if (before == UrlPart::QueryOrFrag) return before;
    if (s.find_first_of("?#") != std::string_view::npos) return UrlPart::QueryOrFrag;
    if (before == UrlPart::None && s.find_first_not_of(" \t\n\f\r") != std::string_view::npos)
        return UrlPart::PreQuery;
    return before;
}

// One step of the language scanners (inside attribute values and element
// content) over s from i; s ends where the region ends.
Step LanguageScanner::step(Context c, std::string_view s, std::size_t i) {
    std::string_view rest = s.substr(i);
    switch (c.state) {
        case State::URL:
        case State::CSSURL:
        case State::CSSDqURL:
        case State::CSSSqURL:
        case State::CSSDqStr:
        case State::CSSSqStr:
            // Of the states grouped here only URL falls through, since its text has no closing
            // byte to look for; the CSS ones can end inside s.
            if (c.state != State::URL) return css_quoted(c, s, i);
            [[fallthrough]];
        case State::Srcset:
            c.url = url_part_after(rest, c.url);
            return {c, rest.size()};
        case State::Attr:
        case State::RCDATA: return {c, rest.size()};
        case State::JS: return js(c, s, i);
        case State::JSDqStr: return js_string(c, s, i, kJsDqStops);
        case State::JSSqStr: return js_string(c, s, i, kJsSqStops);
        case State::JSBqStr: return js_string(c, s, i, kJsBqStops);
        case State::JSRegexp: return js_regexp(c, s, i);
        case State::JSBlockCmt:
        case State::CSSBlockCmt: {
            auto e = rest.find("*/");
            if (e == std::string_view::npos) return {c, rest.size()};
            c.state = c.state == State::JSBlockCmt ? State::JS : State::CSS;
            return {c, e + 2};
        }
        case State::JSLineCmt:
        case State::CSSLineCmt: {
            std::size_t e = line_end(rest);
            if (e == std::string_view::npos) return {c, rest.size()};
            c.state = c.state == State::JSLineCmt ? State::JS : State::CSS;
            // The line terminator itself is not consumed; the JS or CSS scanner reads it next,
            // where it is a blank or an ordinary byte.
            return {c, e};
        }
        case State::CSS: return css(c, s, i);
        default: return {c, rest.size()};
    }
}


Step LanguageScanner::js(Context c, std::string_view s, std::size_t i) {
    std::size_t k = find_in(s, i, kJsStops);
    if (k == std::string_view::npos) {
        c.js = js_ctx_after(s.substr(i), c.js);
        return {c, s.size() - i};
    }
    // Only the text before the stop decides c.js, so it must be updated before the '/' case below
    // reads it.
    c.js = js_ctx_after(s.substr(i, k - i), c.js);
    switch (s[k]) {
        case '"': c.state = State::JSDqStr; c.js = JsCtx::Regexp; break;
        case '\'': c.state = State::JSSqStr; c.js = JsCtx::Regexp; break;
        case '`': c.state = State::JSBqStr; c.js = JsCtx::Regexp; break;
        default:  // '/'
            if (k + 1 < s.size() && s[k + 1] == '*') {
                c.state = State::JSBlockCmt;
                return {c, k + 2 - i};
            }
            if (k + 1 < s.size() && s[k + 1] == '/') {
                c.state = State::JSLineCmt;
                return {c, k + 2 - i};
            }
            if (c.js == JsCtx::Regexp) {
                c.state = State::JSRegexp;
            } else if (c.js == JsCtx::DivOp) {
                // After a division operator an operand must follow, so in "a / /b/" the second '/'
                // starts a regexp.
                c.js = JsCtx::Regexp;
            } else if (closed_value) {
                // The value ends in this text: nothing inside it can be
                // misread any more (the reference engine does not fail).
                return {c, s.size() - i};
            } else {
                // Reached when c.js is neither Regexp nor DivOp, so the meaning of the slash
                // cannot be settled from the text.
                return {fail("'/' could start a division or regexp: " + quoted32(s.substr(k))),
                        s.size() - i};
            }
    }
    return {c, k + 1 - i};
}

Step LanguageScanner::js_string(Context c, std::string_view s, std::size_t i, const ByteSet& stops) {
    for (std::size_t k = i;;) {
        k = find_in(s, k, stops);
        if (k == std::string_view::npos) return {c, s.size() - i};
        if (s[k] == '\\') {
            if (k + 1 >= s.size()) {
                if (closed_value) return {c, s.size() - i};
                return {fail("unfinished escape sequence in JS string: " + quoted(s.substr(i))),
                        s.size() - i};
            }
            // Skips the backslash and the byte after it, so an escaped quote does not close the
            // string: in a\"b" the scan jumps from 1 to 3, stops at the quote at 4 and consumes 5
            // bytes.
            k += 2;
            continue;
        }
        c.state = State::JS;
        // A finished string is a value, so a '/' after it divides.
        c.js = JsCtx::DivOp;
        return {c, k + 1 - i};
    }
}

Step LanguageScanner::js_regexp(Context c, std::string_view s, std::size_t i) {
    // Lives only for this call and is not part of the Context, so a later step could not know it
    // is inside [...]; that is why text ending there fails unless the value is closed.
    bool charset = false;
    for (std::size_t k = i;;) {
        // Inside [...] a '/' is an ordinary byte: in "[/]/" the slash at 1 is passed over and the
        // one at 3 ends the regexp.
        k = find_in(s, k, charset ? kJsCharsetStops : kJsRegexpStops);
        if (k == std::string_view::npos) {
            if (charset && !closed_value)
                return {fail("unfinished JS regexp charset: " + quoted(s.substr(i))),
                        s.size() - i};
            return {c, s.size() - i};
        }
        switch (s[k]) {
            case '\\':
                if (k + 1 >= s.size() && closed_value) return {c, s.size() - i};
                if (k + 1 >= s.size())
                    return {fail("unfinished escape sequence in JS string: " +
                                 quoted(s.substr(i))),
                            s.size() - i};
                k += 2;
                continue;
            case '[': charset = true; ++k; continue;
            case ']': charset = false; ++k; continue;
            default:  // '/'
                c.state = State::JS;
                // Flags after the closing '/' are read as JS text, where a word such as "g" gives
                // DivOp again.
                c.js = JsCtx::DivOp;
                return {c, k + 1 - i};
        }
    }
}

Step LanguageScanner::css(Context c, std::string_view s, std::size_t i) {
    for (std::size_t k = i;;) {
        k = find_in(s, k, kCssStops);
        if (k == std::string_view::npos) return {c, s.size() - i};
        switch (s[k]) {
            case '"': c.state = State::CSSDqStr; return {c, k + 1 - i};
            case '\'': c.state = State::CSSSqStr; return {c, k + 1 - i};
            case '/':
                if (k + 1 < s.size() && s[k + 1] == '*') {
                    c.state = State::CSSBlockCmt;
                    return {c, k + 2 - i};
                }
                if (k + 1 < s.size() && s[k + 1] == '/') {
                    c.state = State::CSSLineCmt;
                    return {c, k + 2 - i};
                }
                // A lone '/' has no meaning of its own in CSS, so the scan goes on in the same
                // state.
                ++k;
                continue;
            default: {  // '(' : the start of url( ?
                // The match ignores case and looks back no further than i; the byte before "url"
                // must not belong to a name, so "curl(" is an ordinary parenthesis. For "a: url(
                // 'x" from 0, k is 6, the blank at 7 is skipped, the quote at 8 selects CSSSqURL
                // and 9 bytes are consumed.
                if (k >= i + 3 && unicase::EqualFoldASCII(s.substr(k - 3, 3), "url") &&
                    (k == i + 3 || !css_name_byte(static_cast<unsigned char>(s[k - 4])))) {
                    std::size_t j = k + 1;
                    while (j < s.size() && css_space(static_cast<unsigned char>(s[j]))) ++j;
                    if (j < s.size() && s[j] == '"') {
                        c.state = State::CSSDqURL;
                        ++j;
                    } else if (j < s.size() && s[j] == '\'') {
                        c.state = State::CSSSqURL;
                        ++j;
                    } else {
                        // Also chosen when the text ends right after "url(" and its blanks, since
                        // no quote has been seen.
                        c.state = State::CSSURL;
                    }
                    return {c, j - i};
                }
                ++k;
                continue;
            }
        }
    }
}


// CSS strings and url(...) bodies: they track the URL part, as they may
// hold URLs.
Step LanguageScanner::css_quoted(Context c, std::string_view s, std::size_t i) {
    const ByteSet& stops = c.state == State::CSSURL ? kCssUrlStops
                           : (c.state == State::CSSDqStr || c.state == State::CSSDqURL)
                               ? kCssDqStops
                               : kCssSqStops;
    std::size_t escaped_to = i;  // the end of the last escape seen
    for (std::size_t k = i;;) {
        k = find_in(s, k, stops);
        if (k == std::string_view::npos) {
            c.url = url_part_after(s.substr(i), c.url);
            return {c, s.size() - i};
        }
        if (s[k] == '\\') {
            if (k + 1 >= s.size()) {
                if (closed_value) return {c, s.size() - i};
                return {fail("unfinished escape sequence in CSS string: " +
                             quoted(s.substr(i))),
                        s.size() - i};
            }
            // The check above ensures that k is at most s.size() here, so the next search and the
            // substr below stay in range.
            k += 2;
            escaped_to = k;
            continue;
        }
        // The end: the URL part counts the text up to its last escape.
        c.url = url_part_after(s.substr(i, escaped_to - i), c.url);
        c.state = State::CSS;
        // Consumes the closing byte. After a quoted URL the ')' is still to come, and css passes
        // over it because it is not among its stops.
        return {c, k + 1 - i};
    }
}

}  // namespace tmpl::html::lexical
