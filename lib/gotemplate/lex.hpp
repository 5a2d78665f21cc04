// The lexer: splits template text into items as Go's text/template does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gotemplate::detail {

// Order matters only around Keyword, since token_string() compares against it.
enum class Item {
    Error, Bool, Char, CharConstant, Comment, Complex, Assign, Declare, Eof, Field,
    Identifier, LeftDelim, LeftParen, Number, Pipe, RawString, RightDelim, RightParen,
    Space, String, Text, Variable,
    Keyword,  // keywords follow
    Block, Break, Continue, Dot, Define, Else, End, If, Nil, Range, Template, With
};

// One item, with its own copy of the text. val is the source text as written, quotes included, or
// the message when type is Error; pos is a byte offset.
struct Token {
    Item type = Item::Eof;
    std::uint32_t pos = 0;
    std::string val;
    int line = 1;
};

// Go's item.String(): "EOF", "<if>", "\"abc\"", "\"abcdefghij\"..." ...
std::string token_string(const Token& t);

// Lexes on demand: each next() runs the state machine until a token is queued. The input is held
// as a view, so its text must outlive the lexer.
class Lexer {
public:
    Lexer(std::string_view input, bool break_ok, bool continue_ok)
        : in_(input), break_ok_(break_ok), continue_ok_(continue_ok) {}
    Token next();

private:
    enum class State { Text, InsideAction, Done };
    std::string_view in_;
    bool break_ok_, continue_ok_;
    // The token being built spans start_ up to pos_.
    std::size_t pos_ = 0, start_ = 0;
    int paren_depth_ = 0;
    State state_ = State::Text;
    // Tokens queued but not yet returned; pending_at_ indexes the next one.
    std::vector<Token> pending_;
    std::size_t pending_at_ = 0;
    // line counting: lines before start_
    std::size_t counted_to_ = 0;
    int line_ = 1;

    int line_at(std::size_t p);
    void emit(Item t);
    void emit_error(std::string msg);
    void ignore() { start_ = pos_; }
    char32_t next_rune();
    char32_t peek_rune();
    void backup() { pos_ = last_pos_; }
    // Where the last next_rune() began, the one position backup() can return to.
    std::size_t last_pos_ = 0;
    bool at_terminator();
    bool at_right_delim(bool& trim);

    void lex_text();
    void lex_left_delim();
    void lex_comment();
    void lex_right_delim();
    void lex_inside_action();
    void lex_space();
    void lex_identifier();
    void lex_field_or_variable(Item t);
    void lex_char();
    void lex_number();
    bool scan_number();
    void lex_quote();
    void lex_raw_quote();
    void step();
};

}  // namespace gotemplate::detail
