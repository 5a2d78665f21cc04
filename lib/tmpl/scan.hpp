// tmpl/scan.hpp: the scanner, which cuts a template's text into tokens on
// demand for the parser: literal text outside actions, and inside actions
// words, literals, punctuation and spaces. Trim markers ("{{- ", " -}}") are
// applied to the neighbouring text here; comments are skipped here (they
// only end the text run before them). Errors come back as a token of kind
// Error whose text is the message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tmpl/syntax.hpp"

namespace tmpl::scan {

enum class Tok : std::uint8_t {
    Error, Eof, Text, Open, Close, Space,
    Word,      // a function name
    Field,     // .Name
    Variable,  // $ or $name
    Dot, Nil, Bool, Number, Char, String, RawString,
    LParen, RParen, Pipe, Declare, Assign,
    Other,     // any other single printable ASCII character (',' ...)
    // keywords
    Block, Break, Continue, Define, Else, End, If, Range, Template, With,
};

struct Token {
    Tok kind = Tok::Eof;
    Pos pos = 0;
    int line = 1;
    std::string_view text;
    std::string message;   // Error tokens
};

class Scanner {
public:
    explicit Scanner(std::string_view src) : s_(src) {}
    Token take();

private:
    Token text_run();
    Token in_action();
    Token token_of(Tok k, std::size_t start, std::size_t end);
    Token fail(std::string msg);
    int line_at(std::size_t p);
    bool at_close(std::size_t p, bool* trim) const;
    bool ends_word(std::size_t p) const;
    Token number_at(std::size_t p);
    // The literal opened by the quote at p, up to its closing quote (a
    // backslash escapes the next byte; a line end or the end of input
    // leaves it unterminated, the error `unterminated`).
    Token quoted_at(std::size_t p, Tok kind, const char* unterminated);

    std::string_view s_;
    std::size_t pos_ = 0;
    bool inside_ = false;     // between Open and Close
    bool trim_next_ = false;  // the last Close asked to trim the next text
    bool done_ = false;
    int paren_ = 0;
    // line counting: the line of line_pos_ is line_
    std::size_t line_pos_ = 0;
    int line_ = 1;
};

// Go's %#U form of a code point ("U+0023 '#'", "U+0001").
std::string rune_form(char32_t r);

}  // namespace tmpl::scan
