// tmpl/scan.cpp: the on-demand scanner (see scan.hpp). It keeps two modes,
// literal text and inside an action, and produces one token per call.
#include "tmpl/scan.hpp"

#include <cstdint>
#include <cstdio>

#include "goquote/quote.hpp"
#include "tmpl/utf8.hpp"

namespace tmpl::scan {

namespace {

// Cuts template text into tokens, one per take() call, by moving pos_ through s_. take() picks the
// mode from inside_: text_run() looks for the next opening delimiter and hands out the text before
// it, in_action() returns one token of the action and leaves that mode at the closing delimiter. A
// trim marker at a close is remembered in trim_next_ for the following text. Token text is a view
// into the source, which must outlive the tokens. After an error or the end of input done_ is set
// and further calls return Eof.
constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Letters and digits of identifiers: ASCII ones, '_' and every non-ASCII
// code point that is a letter or digit. Outside ASCII we treat printable
// code points as letters (the accepted gap: no Unicode letter tables).
bool is_word_rune(char32_t r) {
    if (r < 0x80) return r == '_' || is_ascii_alpha(char(r)) || is_digit(char(r));
    // decode_rune() reports a malformed byte as U+FFFD, so keeping that rune out of words turns
    // such a byte into an error.
    return r != 0xFFFD && goquote::IsPrint(r);
}

// The extent of a number literal, by a state machine over byte classes.
// A literal is one real part, optionally followed by `i`, then optionally
// a second part that starts with a sign and must end in `i` ("1+2i"). Each
// part is: an optional sign; digits of base 10, or "0x"/"0o"/"0b" and
// digits of that base (a bare leading 0 keeps decimal digits); an
// optional point and fraction digits; an exponent ("e" for decimal, "p"
// for hexadecimal, none for octal and binary) with an optional sign and
// decimal digits. '_' is taken wherever a digit is. Whether the text is a
// well-formed number is decided when it is read (literal.cpp): here only
// its extent is, as Go's scanner draws it.
enum NumberClass : std::uint8_t {
    kSign, kZero, kOne, kOctal, kDecimal, kHexLetter, kLetterB, kLetterE, kLetterX, kLetterO, kLetterP,
    kPoint, kUnderscore, kLetterI, kOtherByte, kNumberClasses
};

constexpr NumberClass number_class(char c) {
    switch (c) {
        case '+': case '-': return kSign;
        case '0': return kZero;
        case '1': return kOne;
        case '2': case '3': case '4': case '5': case '6': case '7': return kOctal;
        case '8': case '9': return kDecimal;
        case 'a': case 'c': case 'd': case 'f': case 'A': case 'C': case 'D': case 'F': return kHexLetter;
        case 'b': case 'B': return kLetterB;
        case 'e': case 'E': return kLetterE;
        case 'x': case 'X': return kLetterX;
        case 'o': case 'O': return kLetterO;
        case 'p': case 'P': return kLetterP;
        case '.': return kPoint;
        case '_': return kUnderscore;
        case 'i': return kLetterI;
        default: return kOtherByte;
    }
}

// Where one part stands.
enum PartState : std::uint8_t {
    kStart, kSigned, kLeadingZero, kDecInt, kDecFrac, kHexInt, kHexFrac, kOctInt, kOctFrac, kBinInt, kBinFrac,
    kExponent, kExponentSign, kExponentDigits, kPartStates
};

inline constexpr std::uint8_t kNumberStop = 0xff;

// The next state within one part, or kNumberStop where the part ends.
constexpr std::uint8_t part_step(std::uint8_t s, NumberClass c) {
    const bool bin = c == kZero || c == kOne || c == kUnderscore;
    const bool oct = bin || c == kOctal;
    const bool dec = oct || c == kDecimal;
    const bool hex = dec || c == kHexLetter || c == kLetterB || c == kLetterE;
    switch (s) {
        case kStart:
            if (c == kSign) return kSigned;
            [[fallthrough]];
        case kSigned:
            if (c == kZero) return kLeadingZero;
            if (dec) return kDecInt;
            if (c == kPoint) return kDecFrac;
            if (c == kLetterE) return kExponent;
            return kNumberStop;
        case kLeadingZero:
            if (c == kLetterX) return kHexInt;
            if (c == kLetterO) return kOctInt;
            if (c == kLetterB) return kBinInt;
            [[fallthrough]];
        case kDecInt:
            if (dec) return kDecInt;
            if (c == kPoint) return kDecFrac;
            if (c == kLetterE) return kExponent;
            return kNumberStop;
        case kDecFrac:
            if (dec) return kDecFrac;
            if (c == kLetterE) return kExponent;
            return kNumberStop;
        case kHexInt:
            if (hex) return kHexInt;
            if (c == kPoint) return kHexFrac;
            if (c == kLetterP) return kExponent;
            return kNumberStop;
        case kHexFrac:
            if (hex) return kHexFrac;
            if (c == kLetterP) return kExponent;
            return kNumberStop;
        case kOctInt:
            if (oct) return kOctInt;
            if (c == kPoint) return kOctFrac;
            return kNumberStop;
        case kOctFrac:
            if (oct) return kOctFrac;
            return kNumberStop;
        case kBinInt:
            if (bin) return kBinInt;
            if (c == kPoint) return kBinFrac;
            return kNumberStop;
        case kBinFrac:
            if (bin) return kBinFrac;
            return kNumberStop;
        case kExponent:
            if (c == kSign) return kExponentSign;
            [[fallthrough]];
        case kExponentSign:
        case kExponentDigits:
            if (dec) return kExponentDigits;
            return kNumberStop;
        default: return kNumberStop;
    }
}

// The whole machine: the states of the first part, then the first part
// followed by its `i`, then those of the second part, then the final `i`.
inline constexpr std::uint8_t kNumberStart = kStart;
inline constexpr std::uint8_t kFirstImaginary = kPartStates;
inline constexpr std::uint8_t kSecondPart = kPartStates + 1;
inline constexpr std::uint8_t kNumberDone = 2 * kPartStates + 1;
inline constexpr std::size_t kNumberStates = 2 * kPartStates + 2;

struct NumberTable {
    std::uint8_t next[kNumberStates][kNumberClasses];
    bool ends[kNumberStates];  // whether a literal may end in the state
};

constexpr NumberTable make_number_table() {
    NumberTable t{};
    for (std::size_t s = 0; s < kNumberStates; ++s) {
        t.ends[s] = s < kPartStates || s == kFirstImaginary || s == kNumberDone;
        for (std::size_t c = 0; c < kNumberClasses; ++c) {
            auto cls = static_cast<NumberClass>(c);
            std::uint8_t n = kNumberStop;
            if (s < kPartStates) {
                n = part_step(static_cast<std::uint8_t>(s), cls);
                if (n == kNumberStop && cls == kLetterI) n = kFirstImaginary;
                else if (n == kNumberStop && cls == kSign) n = kSecondPart + kSigned;
            } else if (s == kFirstImaginary) {
                if (cls == kSign) n = kSecondPart + kSigned;
            } else if (s < kNumberDone) {
                n = part_step(static_cast<std::uint8_t>(s - kSecondPart), cls);
                if (n != kNumberStop) n = static_cast<std::uint8_t>(n + kSecondPart);
                else if (cls == kLetterI) n = kNumberDone;
            }
            t.next[s][c] = n;
        }
    }
    return t;
}

inline constexpr NumberTable kNumbers = make_number_table();

}  // namespace

std::string rune_form(char32_t r) {
    // "U+" and at most 8 hex digits need 11 bytes with the terminator.
    char buf[32];
    std::snprintf(buf, sizeof buf, "U+%04X", unsigned(r));
    std::string out = buf;
    if (goquote::IsPrint(r)) {
        out += " '";
        append_rune(out, r);
        out += '\'';
    }
    return out;
}

int Scanner::line_at(std::size_t p) {
    if (p < line_pos_) { line_pos_ = 0; line_ = 1; }
    for (; line_pos_ < p; ++line_pos_)
        if (s_[line_pos_] == '\n') ++line_;
    return line_;
}

Token Scanner::token_of(Tok k, std::size_t start, std::size_t end) {
    Token t;
    t.kind = k;
    t.pos = static_cast<Pos>(start);
    t.line = line_at(start);
    t.text = s_.substr(start, end - start);
    return t;
}

Token Scanner::fail(std::string msg) {
    Token t = token_of(Tok::Error, pos_, pos_);
    t.message = std::move(msg);
    done_ = true;
    return t;
}

Token Scanner::quoted_at(std::size_t p, Tok kind, const char* unterminated) {
    const char quote = s_[p];
    std::size_t q = p + 1;
    for (;; ++q) {
        if (q >= s_.size() || s_[q] == '\n') { pos_ = q; return fail(unterminated); }
        if (s_[q] == '\\') {
            if (q + 1 >= s_.size() || s_[q + 1] == '\n') { pos_ = q; return fail(unterminated); }
            // Together with the loop's own ++q this passes the backslash and the escaped byte, so
            // the inner quote of "a\"b" does not close the literal.
            ++q;
            continue;
        }
        if (s_[q] == quote) break;
    }
    pos_ = q + 1;
    return token_of(kind, p, q + 1);
}

// A closing delimiter at p, optionally preceded by a trim marker: " -}}"
// counts when p points at the whitespace.
bool Scanner::at_close(std::size_t p, bool* trim) const {
    *trim = false;
    if (s_.substr(p, 2) == kClose) return true;
    // The blank is part of the marker, so callers step over 4 bytes for " -}}" and 2 for "}}". The
    // marker's last byte is at p + 3, which must exist.
    if (p + 3 < s_.size() + 0 && is_blank(s_[p]) && s_.substr(p + 1, 3) == "-}}") {
        *trim = true;
        return true;
    }
    return false;
}

// Whether a word, field or variable may end at p: at a space, the end of
// input, punctuation that can follow a word, or the closing delimiter.
bool Scanner::ends_word(std::size_t p) const {
    if (p >= s_.size()) return true;
    char c = s_[p];
    // '.' ends a word, so ".A.B" becomes the two fields ".A" and ".B". '=' does not: "$x:=1"
    // splits after "$x", while "$x=1" is rejected.
    if (is_blank(c) || c == '.' || c == ',' || c == '|' || c == ':' || c == ')' || c == '(')
        return true;
    return s_.substr(p, 2) == kClose;
}

Token Scanner::take() {
    if (done_) return token_of(Tok::Eof, s_.size(), s_.size());
    return inside_ ? in_action() : text_run();
}

Token Scanner::text_run() {
    std::size_t start = pos_;
    if (trim_next_) {
        while (start < s_.size() && is_blank(s_[start])) ++start;
        trim_next_ = false;
    }
    std::size_t open = s_.find(kOpen, start);
    if (open == std::string_view::npos) {
        pos_ = s_.size();
        if (start < s_.size()) return token_of(Tok::Text, start, s_.size());
        done_ = true;
        return token_of(Tok::Eof, s_.size(), s_.size());
    }
    // "{{- " trims the text before it; its blank belongs to the marker, so
    // a "-}}" right after it is no trim marker of its own.
    bool left_trim = open + 3 < s_.size() + 0 && s_[open + 2] == '-' && is_blank(s_[open + 3]);
    std::size_t end = open;
    if (left_trim)
        while (end > start && is_blank(s_[end - 1])) --end;
    std::size_t after = open + (left_trim ? 4 : 2);
    // A comment: "{{/*" ... "*/}}" (with optional trim markers).
    std::size_t comment = after;
    if (s_.substr(comment, 2) == "/*") {
        std::size_t close = s_.find("*/", comment + 2);
        if (close == std::string_view::npos) {
            pos_ = comment;
            return fail("unclosed comment");
        }
        std::size_t q = close + 2;
        bool trim = false;
        if (!at_close(q, &trim)) {
            pos_ = comment;  // reported where the comment begins
            return fail("comment ends before closing delimiter");
        }
        pos_ = q + (trim ? 4 : 2);
        trim_next_ = trim;
        if (end > start) return token_of(Tok::Text, start, end);
        return take();
    }
    if (end > start) {
        // Emit the text first; the delimiter comes on the next call.
        pos_ = open;
        Token t = token_of(Tok::Text, start, end);
        return t;
    }
    pos_ = after;
    inside_ = true;
    paren_ = 0;
    return token_of(Tok::Open, open, after);
}

Token Scanner::number_at(std::size_t p) {
    std::size_t q = p;
    std::uint8_t state = kNumberStart;
    while (q < s_.size()) {
        std::uint8_t next = kNumbers.next[state][number_class(s_[q])];
        if (next == kNumberStop) break;
        state = next;
        ++q;
    }
    bool ok = kNumbers.ends[state];
    // A letter or digit right after the literal belongs to no token: the
    // error names the literal with it.
    if (q < s_.size()) {
        std::size_t len;
        char32_t r = decode_rune(s_, q, len);
        if (is_word_rune(r)) {
            ok = false;
            q += len;
        }
    }
    pos_ = q;
    if (!ok) return fail("bad number syntax: " + goquote::Quote(s_.substr(p, q - p)));
    return token_of(Tok::Number, p, q);
}

Token Scanner::in_action() {
    std::size_t p = pos_;
    if (p >= s_.size()) {
        line_at(p);
        return fail("unclosed action");
    }
    bool trim = false;
    if (at_close(p, &trim)) {
        if (paren_ > 0) return fail("unclosed left paren");
        std::size_t end = p + (trim ? 4 : 2);
        // The token stands at the delimiter (its trim marker's blank may be
        // a line end) and errors name the delimiter alone.
        Token t = token_of(Tok::Close, trim ? p + 1 : p, end);
        t.text = kClose;
        pos_ = end;
        inside_ = false;
        trim_next_ = trim;
        return t;
    }
    char c = s_[p];
    if (is_blank(c)) {
        std::size_t q = p;
        while (q < s_.size() && is_blank(s_[q])) {
            // " -}}" ends the action: stop before its whitespace.
            if (s_.substr(q + 1, 3) == "-}}") break;
            ++q;
        }
        pos_ = q;
        return token_of(Tok::Space, p, q);
    }
    auto single = [&](Tok k) {
        pos_ = p + 1;
        return token_of(k, p, p + 1);
    };
    switch (c) {
        case '=': return single(Tok::Assign);
        case ':':
            if (p + 1 < s_.size() && s_[p + 1] == '=') { pos_ = p + 2; return token_of(Tok::Declare, p, p + 2); }
            pos_ = p;
            return fail("expected :=");
        case '|': return single(Tok::Pipe);
        case '(': ++paren_; return single(Tok::LParen);
        case ')':
            if (paren_ > 0) --paren_;
            return single(Tok::RParen);
        case '"': return quoted_at(p, Tok::String, "unterminated quoted string");
        case '`': {
            std::size_t q = s_.find('`', p + 1);
            if (q == std::string_view::npos) {
                pos_ = p;  // reported where the literal begins: it may span lines
                return fail("unterminated raw quoted string");
            }
            pos_ = q + 1;
            return token_of(Tok::RawString, p, q + 1);
        }
        case '\'': return quoted_at(p, Tok::Char, "unterminated character constant");
        default: break;
    }
    if (c == '$' || c == '.' || is_ascii_alpha(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80) {
        // '.' before a digit starts a number; so does a '.' that ends the
        // text, which Go reads as a malformed number.
        if (c == '.' && (p + 1 == s_.size() || is_digit(s_[p + 1]))) return number_at(p);
        std::size_t q = (c == '$' || c == '.') ? p + 1 : p;
        while (q < s_.size()) {
            std::size_t len;
            char32_t r = decode_rune(s_, q, len);
            if (!is_word_rune(r)) break;
            q += len;
        }
        if (q == p) {  // a non-ASCII character that cannot start a word
            std::size_t len;
            char32_t r = decode_rune(s_, p, len);
            pos_ = p;
            return fail("unrecognized character in action: " + rune_form(r));
        }
        if (!ends_word(q)) {
            std::size_t len;
            char32_t r = decode_rune(s_, q, len);
            pos_ = q;
            return fail("bad character " + rune_form(r));
        }
        pos_ = q;
        std::string_view w = s_.substr(p, q - p);
        Tok k = Tok::Word;
        if (c == '$') k = Tok::Variable;
        else if (c == '.') k = (q == p + 1) ? Tok::Dot : Tok::Field;
        else if (w == "true" || w == "false") k = Tok::Bool;
        else if (w == "nil") k = Tok::Nil;
        else if (w == "block") k = Tok::Block;
        else if (w == "break") k = Tok::Break;
        else if (w == "continue") k = Tok::Continue;
        else if (w == "define") k = Tok::Define;
        else if (w == "else") k = Tok::Else;
        else if (w == "end") k = Tok::End;
        else if (w == "if") k = Tok::If;
        else if (w == "range") k = Tok::Range;
        else if (w == "template") k = Tok::Template;
        else if (w == "with") k = Tok::With;
        return token_of(k, p, q);
    }
    if (is_digit(c) || c == '+' || c == '-') return number_at(p);
    if (static_cast<unsigned char>(c) < 0x80 && c >= 0x20 && c < 0x7F) return single(Tok::Other);
    pos_ = p;
    return fail("unrecognized character in action: " + rune_form(static_cast<unsigned char>(c)));
}

}  // namespace tmpl::scan
