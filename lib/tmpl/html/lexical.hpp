// tmpl/html/lexical.hpp: the pieces the context automaton's two halves
// share (context.cpp: markup and the driver over a text; languages.cpp: the
// JavaScript, CSS and URL scanners): byte sets, byte tests, quoting for
// error texts, and the one-step interface of the language scanners.
// Internal to lib/tmpl/html.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "goquote/quote.hpp"
#include "tmpl/html/context.hpp"

namespace tmpl::html::lexical {

inline std::string quoted(std::string_view s) { return goquote::Quote(s); }
// The reference engine shows at most 32 runes of some texts.
inline std::string quoted32(std::string_view s) { return goquote::Quote(s, 32); }

// ---- byte sets ---------------------------------------------------------------

using ByteSet = std::array<bool, 256>;

constexpr ByteSet bytes(std::string_view members) {
    ByteSet s{};
    for (char c : members) s[static_cast<unsigned char>(c)] = true;
    return s;
}

constexpr ByteSet kHtmlSpace = bytes(" \t\n\f\r");
// The bytes that end an unquoted attribute value, and those it must not hold.
constexpr ByteSet kUnquotedEnd = bytes(" \t\n\f\r>");
constexpr ByteSet kUnquotedBad = bytes("\"'<=`");

inline bool is_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_alnum(unsigned char c) { return is_letter(c) || is_digit(c); }
inline bool is_js_word(unsigned char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '$'; }

inline std::size_t find_in(std::string_view s, std::size_t from, const ByteSet& set) {
    for (std::size_t i = from; i < s.size(); ++i)
        if (set[static_cast<unsigned char>(s[i])]) return i;
    return std::string_view::npos;
}

// Where a tag name that starts at s[from] ends: letters and digits, and a
// '-' or ':' only between two of them ("a-b", "svg:a"; the '-' of "a-" or
// "a--b" is not the name's, so "<script->" opens a script element and
// "<script:x>" does not).
inline std::size_t tag_name_end(std::string_view s, std::size_t from) {
    std::size_t e = from;
    while (e < s.size()) {
        auto c = static_cast<unsigned char>(s[e]);
        if (is_alnum(c) ||
            ((c == '-' || c == ':') && e + 1 < s.size() && is_alnum(static_cast<unsigned char>(s[e + 1]))))
            ++e;
        else
            break;
    }
    return e;
}

inline bool comment_state(State s) {
    return s == State::HTMLCmt || s == State::JSBlockCmt || s == State::JSLineCmt ||
           s == State::CSSBlockCmt || s == State::CSSLineCmt;
}
inline bool is_block_comment(State s) { return s == State::JSBlockCmt || s == State::CSSBlockCmt; }

// One scanning step: the context after it and the bytes it used.
struct Step {
    Context c;
    std::size_t used;
};

// The scanners of the languages inside attribute values and element content:
// URLs and srcset (the URL part), JavaScript (strings, regexps, template
// literals, comments, the '/' reading) and CSS (strings, url(...), comments).
class LanguageScanner {
public:
    explicit LanguageScanner(Failures& arena) : arena_(arena) {}

    // One step over s from i; s ends where the region ends.
    Step step(Context c, std::string_view s, std::size_t i);
    Context fail(std::string text) { return failed(arena_, std::move(text)); }

    // Whether the region scanned is a whole attribute value: an escape or a
    // regexp charset left open at its end, or a '/' of unknown reading in
    // it, is then not an error.
    bool closed_value = false;

private:
    Step js(Context c, std::string_view s, std::size_t i);
    Step js_string(Context c, std::string_view s, std::size_t i, const ByteSet& stops);
    Step js_regexp(Context c, std::string_view s, std::size_t i);
    Step css(Context c, std::string_view s, std::size_t i);
    Step css_quoted(Context c, std::string_view s, std::size_t i);

    Failures& arena_;
};

// A URL starts at its first byte that is not a space; '?' or '#' start its
// query or fragment.
UrlPart url_part_after(std::string_view s, UrlPart before);

}  // namespace tmpl::html::lexical
