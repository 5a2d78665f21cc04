// The lexer. Item boundaries, trim markers and error texts follow Go's
// text/template lexer, so that the parser's messages and lines match.
#include "gotemplate/lex.hpp"

#include "gotemplate/detail.hpp"

namespace gotemplate::detail {

namespace {
// Lies above 0x10FFFF, so it cannot equal a decoded rune.
constexpr char32_t kEof = char32_t(-1);
constexpr std::string_view kLeft = "{{", kRight = "}}";
bool is_space(char32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }
bool is_alnum(char32_t r) { return r == '_' || is_letter(r) || is_digit(r); }
// The space after the minus is part of the marker: "{{- 3}}" trims, while "{{-3}}" holds the
// number -3.
bool has_left_trim(std::string_view s) { return s.size() >= 2 && s[0] == '-' && is_space(char32_t(s[1])); }
bool has_right_trim(std::string_view s) { return s.size() >= 2 && is_space(char32_t(s[0])) && s[1] == '-'; }
std::size_t right_trim_len(std::string_view s) {
    std::size_t n = s.size();
    while (n > 0 && is_space(char32_t(s[n - 1]))) --n;
    return s.size() - n;
}
std::size_t left_trim_len(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && is_space(char32_t(s[n]))) ++n;
    return n;
}
}  // namespace

std::string token_string(const Token& t) {
    switch (t.type) {
        case Item::Eof: return "EOF";
        case Item::Error: return t.val;
        default: break;
    }
    // Relies on the order of Item: what stands after the Keyword marker prints as a bare word in
    // angle brackets.
    if (t.type > Item::Keyword) return "<" + t.val + ">";
    // %.10q...: more than 10 bytes are cut to 10 runes.
    if (t.val.size() > 10) return quote(t.val, 10) + "...";
    return quote(t.val);
}

// Returns the 1-based line of byte p. The count resumes where the last call stopped, so ascending
// positions scan the input just once in total.
int Lexer::line_at(std::size_t p) {
    if (p < counted_to_) {  // never happens in order, but stay correct
        counted_to_ = 0;
        line_ = 1;
    }
    for (; counted_to_ < p; ++counted_to_)
        if (in_[counted_to_] == '\n') ++line_;
    return line_;
}

// Queues the bytes from start_ up to pos_ as one token and starts the next token at pos_. The line
// is that of the token's first byte, so a raw string over several lines carries the line where it
// opens.
void Lexer::emit(Item t) {
    Token tok;
    tok.type = t;
    tok.pos = std::uint32_t(start_);
    tok.val = std::string(in_.substr(start_, pos_ - start_));
    tok.line = line_at(start_);
    pending_.push_back(std::move(tok));
    start_ = pos_;
}

// Queues the message as an Error token placed at start_ and ends the lexing: once the queue is
// drained, next() returns Eof on each further call.
void Lexer::emit_error(std::string msg) {
    Token tok;
    tok.type = Item::Error;
    tok.pos = std::uint32_t(start_);
    tok.val = std::move(msg);
    tok.line = line_at(start_);
    pending_.push_back(std::move(tok));
    state_ = State::Done;
}

// last_pos_ is set before the end test, so backup() after kEof changes nothing. Only one step can
// be undone.
char32_t Lexer::next_rune() {
    last_pos_ = pos_;
    if (pos_ >= in_.size()) return kEof;
    int w;
    char32_t r = decode_rune(in_, pos_, &w);
    pos_ += std::size_t(w);
    return r;
}

// Leaves last_pos_ alone, so a backup() after a peek still undoes the last next_rune().
char32_t Lexer::peek_rune() {
    if (pos_ >= in_.size()) return kEof;
    int w;
    return decode_rune(in_, pos_, &w);
}

// Tests for "}}" or a space, a minus and "}}" at pos_ without consuming them; trim tells which of
// the two it was.
bool Lexer::at_right_delim(bool& trim) {
    std::string_view rest = in_.substr(pos_);
    if (has_right_trim(rest) && rest.substr(2).starts_with(kRight)) { trim = true; return true; }
    trim = false;
    return rest.starts_with(kRight);
}

// Tells whether a word, field or variable may end here. One '}' is enough, so a lone brace passes
// this test and is left to the next step.
bool Lexer::at_terminator() {
    char32_t r = peek_rune();
    if (is_space(r)) return true;
    switch (r) {
        case kEof: case '.': case ',': case '|': case ':': case ')': case '(': return true;
    }
    return r == char32_t(kRight[0]);
}

Token Lexer::next() {
    // A loop, because a step may queue nothing (a dropped comment) or several tokens (text and the
    // "{{" after it).
    while (pending_at_ >= pending_.size()) {
        pending_.clear();
        pending_at_ = 0;
        if (state_ == State::Done) {
            Token t;
            t.type = Item::Eof;
            t.pos = std::uint32_t(in_.size());
            t.line = line_at(in_.size());
            return t;
        }
        step();
    }
    return std::move(pending_[pending_at_++]);
}

void Lexer::step() {
    if (state_ == State::Text) lex_text();
    else if (state_ == State::InsideAction) lex_inside_action();
}

void Lexer::lex_text() {
    auto x = in_.find(kLeft, pos_);
    if (x != std::string_view::npos) {
        std::size_t trim = 0;
        // Only the text since start_ is trimmed. For "a  {{- x}}" x is 3 and trim is 2, so the
        // text token is "a"; text that is all space yields no token.
        if (has_left_trim(in_.substr(x + kLeft.size()))) trim = right_trim_len(in_.substr(start_, x - start_));
        pos_ = x - trim;
        if (pos_ > start_) emit(Item::Text);
        pos_ = x;
        ignore();
        lex_left_delim();
        return;
    }
    pos_ = in_.size();
    if (pos_ > start_) emit(Item::Text);
    emit(Item::Eof);
    state_ = State::Done;
}

// Called with pos_ on "{{". The token is emitted before the trim marker is skipped, so its value
// is plain "{{". For a comment no delimiter is emitted at all, and the parser sees nothing of it.
void Lexer::lex_left_delim() {
    pos_ += kLeft.size();
    bool trim = has_left_trim(in_.substr(pos_));
    std::size_t after = trim ? 2 : 0;
    if (in_.substr(pos_ + after).starts_with("/*")) {
        pos_ += after;
        ignore();
        lex_comment();
        return;
    }
    emit(Item::LeftDelim);
    pos_ += after;
    ignore();
    paren_depth_ = 0;
    state_ = State::InsideAction;
}

void Lexer::lex_comment() {
    pos_ += 2;
    auto x = in_.find("*/", pos_);
    if (x == std::string_view::npos) { emit_error("unclosed comment"); return; }
    pos_ = x + 2;
    bool trim;
    if (!at_right_delim(trim)) { emit_error("comment ends before closing delimiter"); return; }
    // Comments are dropped, as Go's parser does without ParseComments.
    if (trim) pos_ += 2;
    pos_ += kRight.size();
    if (trim) pos_ += left_trim_len(in_.substr(pos_));
    ignore();
    state_ = State::Text;
}

// Called with pos_ on "}}" or on the space of its trimming form. The space and minus are dropped
// before the emit, and the white space after the delimiter before the next text begins.
void Lexer::lex_right_delim() {
    bool trim = has_right_trim(in_.substr(pos_));
    if (trim) { pos_ += 2; ignore(); }
    pos_ += kRight.size();
    emit(Item::RightDelim);
    if (trim) { pos_ += left_trim_len(in_.substr(pos_)); ignore(); }
    state_ = State::Text;
}

void Lexer::lex_inside_action() {
    bool trim;
    // Tested before a rune is read; otherwise the space of a trimming delimiter would be taken as
    // ordinary space and each '}' as a plain character.
    if (at_right_delim(trim)) {
        if (paren_depth_ == 0) { lex_right_delim(); return; }
        emit_error("unclosed left paren");
        return;
    }
    char32_t r = next_rune();
    if (r == kEof) { emit_error("unclosed action"); return; }
    if (is_space(r)) { backup(); lex_space(); return; }
    switch (r) {
        case '=': emit(Item::Assign); return;
        case ':':
            if (next_rune() != '=') { emit_error("expected :="); return; }
            emit(Item::Declare);
            return;
        case '|': emit(Item::Pipe); return;
        case '"': lex_quote(); return;
        case '`': lex_raw_quote(); return;
        case '$':
            if (at_terminator()) { emit(Item::Variable); return; }
            lex_field_or_variable(Item::Variable);
            return;
        case '\'': lex_char(); return;
        case '.':
            // A dot before a digit starts a number such as ".5"; before another character it
            // starts a field, or is the lone dot.
            if (pos_ < in_.size() && (in_[pos_] < '0' || in_[pos_] > '9')) {
                lex_field_or_variable(Item::Field);
                return;
            }
            // scan_number() reads the dot itself, so it is given back first.
            backup();
            lex_number();
            return;
        case '(': emit(Item::LeftParen); ++paren_depth_; return;
        case ')':
            // The parenthesis is queued before the depth check, so the parser receives it ahead of
            // the error.
            emit(Item::RightParen);
            if (--paren_depth_ < 0) emit_error("unexpected right paren " + sharp_u(r));
            return;
    }
    // Must come before the is_alnum test, which accepts digits too and would turn "3" into an
    // identifier.
    if (r == '+' || r == '-' || (r >= '0' && r <= '9')) { backup(); lex_number(); return; }
    if (is_alnum(r)) { backup(); lex_identifier(); return; }
    // Other printable ASCII passes as Char; the parser needs this for the comma in "range $i, $e".
    if (r < 0x80 && is_print(r)) { emit(Item::Char); return; }
    emit_error("unrecognized character in action: " + sharp_u(r));
}

// Called with at least one space ahead, so pos_ - 1 below is the last space read. If that space
// belongs to a trimming delimiter it is given back: three spaces before "-}}" give a Space token
// of two, and the delimiter follows in the next step. With a single space there is nothing to
// emit, so the delimiter is lexed at once.
void Lexer::lex_space() {
    int n = 0;
    while (is_space(peek_rune())) { next_rune(); ++n; }
    std::string_view rest = in_.substr(pos_ - 1);
    if (has_right_trim(rest) && rest.substr(2).starts_with(kRight)) {
        pos_ -= 1;
        if (n == 1) { lex_right_delim(); return; }
    }
    emit(Item::Space);
}

void Lexer::lex_identifier() {
    char32_t r;
    for (;;) {
        r = next_rune();
        if (!is_alnum(r)) break;
    }
    backup();
    std::string_view word = in_.substr(start_, pos_ - start_);
    // r is the rune that ended the word, so "a#b" is reported for its '#'.
    if (!at_terminator()) { emit_error("bad character " + sharp_u(r)); return; }
    static const std::pair<std::string_view, Item> keys[] = {
        {".", Item::Dot},       {"block", Item::Block}, {"break", Item::Break},
        {"continue", Item::Continue}, {"define", Item::Define}, {"else", Item::Else},
        {"end", Item::End},     {"if", Item::If},       {"range", Item::Range},
        {"nil", Item::Nil},     {"template", Item::Template}, {"with", Item::With}};
    for (auto& [k, it] : keys) {
        if (k == word) {
            // With the flag off the word stays an ordinary identifier, so a function of that name
            // can still be called.
            if ((it == Item::Break && !break_ok_) || (it == Item::Continue && !continue_ok_))
                emit(Item::Identifier);
            else
                emit(it);
            return;
        }
    }
    if (word[0] == '.') emit(Item::Field);
    else if (word == "true" || word == "false") emit(Item::Bool);
    else emit(Item::Identifier);
}

// Entered after the '.' or '$' is consumed, with start_ still on it, so the value keeps its
// prefix, as in ".Name" or "$x". A dot ends the name: ".A.B" becomes two Field tokens, which the
// parser joins again.
void Lexer::lex_field_or_variable(Item t) {
    if (at_terminator()) { emit(t == Item::Variable ? Item::Variable : Item::Dot); return; }
    char32_t r;
    for (;;) {
        r = next_rune();
        if (!is_alnum(r)) { backup(); break; }
    }
    if (!at_terminator()) { emit_error("bad character " + sharp_u(r)); return; }
    emit(t);
}

// Finds only the closing quote. A backslash takes the next rune with it, so '\'' does not end
// early; the parser checks the contents when it decodes them.
void Lexer::lex_char() {
    for (;;) {
        char32_t r = next_rune();
        if (r == '\\') {
            char32_t e = next_rune();
            if (e != kEof && e != '\n') continue;
            emit_error("unterminated character constant");
            return;
        }
        if (r == kEof || r == '\n') { emit_error("unterminated character constant"); return; }
        if (r == '\'') break;
    }
    emit(Item::CharConstant);
}

// Consumes an optional sign, a number and an optional 'i'. Returns false when a letter, digit or
// underscore follows. This checks the outline only; the parser does the conversion.
bool Lexer::scan_number() {
    auto accept = [&](std::string_view set) {
        if (pos_ < in_.size() && set.find(in_[pos_]) != std::string_view::npos) { ++pos_; return true; }
        return false;
    };
    auto accept_run = [&](std::string_view set) { while (accept(set)) {} };
    accept("+-");
    std::string_view digits = "0123456789_";
    if (accept("0")) {
        if (accept("xX")) digits = "0123456789abcdefABCDEF_";
        else if (accept("oO")) digits = "01234567_";
        else if (accept("bB")) digits = "01_";
    }
    accept_run(digits);
    if (accept(".")) accept_run(digits);
    // The length of digits stands for the base: 11 characters is decimal, which takes an 'e'
    // exponent, and 23 is hexadecimal, which takes 'p'.
    if (digits.size() == 11 && accept("eE")) { accept("+-"); accept_run("0123456789_"); }
    if (digits.size() == 23 && accept("pP")) { accept("+-"); accept_run("0123456789_"); }
    accept("i");
    // The offending rune is consumed so that the error text shows it: "3k" is quoted whole.
    if (is_alnum(peek_rune())) { next_rune(); return false; }
    return true;
}

void Lexer::lex_number() {
    if (!scan_number()) {
        emit_error("bad number syntax: " + quote(in_.substr(start_, pos_ - start_)));
        return;
    }
    char32_t sign = peek_rune();
    if (sign == '+' || sign == '-') {
        // The second scan takes the sign itself, and start_ has not moved, so "1+2i" becomes one
        // token. "1+2" fails here because it does not end in 'i'.
        if (!scan_number() || in_[pos_ - 1] != 'i') {
            emit_error("bad number syntax: " + quote(in_.substr(start_, pos_ - start_)));
            return;
        }
        emit(Item::Complex);
        return;
    }
    emit(Item::Number);
}

void Lexer::lex_quote() {
    for (;;) {
        char32_t r = next_rune();
        if (r == '\\') {
            char32_t e = next_rune();
            if (e != kEof && e != '\n') continue;
            emit_error("unterminated quoted string");
            return;
        }
        if (r == kEof || r == '\n') { emit_error("unterminated quoted string"); return; }
        if (r == '"') break;
    }
    emit(Item::String);
}

// Backslashes and newlines have no special meaning here; only the next backquote ends the string.
void Lexer::lex_raw_quote() {
    for (;;) {
        char32_t r = next_rune();
        if (r == kEof) { emit_error("unterminated raw quoted string"); return; }
        if (r == '`') break;
    }
    emit(Item::RawString);
}

}  // namespace gotemplate::detail
