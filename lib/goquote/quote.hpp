// Go's quoting of strings, as strconv.Quote and fmt's "%q" write them, Go's
// idea of a printable rune, and its reading of UTF-8 and of hexadecimal
// digits. Shared by the template engine, the web engine, the HTTP server and
// client, the JSON decoder and the configuration, so every message that quotes
// a name quotes it alike and every escape reads its digits alike.
//
//   goquote::Quote("a\"b\n")        -> "\"a\\\"b\\n\""
//   goquote::Quote("\xff")          -> "\"\\xff\""       (a byte that is not UTF-8)
//   goquote::Quote("\u00e9\u200b")  -> "\"\u00e9\\u200b\"" (printable kept, others escaped)
//   goquote::Quote("abc", 2)        -> "\"ab\""          (fmt's "%.2q")
//   goquote::Quote("\u00e9", -1, true) -> "\"\\u00e9\""  (QuoteToASCII, fmt's "%+q")
//   goquote::DecodeRune("\u00e9!", 0, r) -> 2, r == U'\u00e9'
//   goquote::DecodeRune("\xe2\x82", 0, r) -> 0                (cut short: one bad byte)
//   goquote::HexDigitValue('b') -> 11, goquote::HexDigitValue('G') -> -1
//
// Escapes: \" \\ \a \b \f \n \r \t \v; other controls and bytes of invalid
// UTF-8 as \xNN; runes that are not printable as \uNNNN or \UNNNNNNNN.
//
// Errors: none; every byte string has its quoted form.
#pragma once

#include <string>
#include <string_view>

namespace goquote {

// The rune starting at s[i] (i < s.size()) and its width in bytes, as Go's
// utf8.DecodeRune reads it; 0 for a byte that starts no valid sequence
// (overlong forms, surrogates, runes past U+10FFFF, sequences cut short), which
// Go reads as U+FFFD of width 1.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& r);

// The value of a hexadecimal digit ('0'-'9', 'a'-'f', 'A'-'F'), -1 for any
// other byte.
constexpr int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends r as UTF-8 (r at most U+10FFFF, no surrogate).
void AppendRune(std::string& out, char32_t r);

// unicode.IsPrint of Go 1.19 (Unicode 13): letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// s in double quotes with Go's escapes. max_runes >= 0 first cuts s to that
// many runes (an invalid byte counts as one); ascii escapes every non-ASCII
// rune as well.
std::string Quote(std::string_view s, int max_runes = -1, bool ascii = false);
// The same, appended to out.
void AppendQuoted(std::string& out, std::string_view s, int max_runes = -1, bool ascii = false);

// Appends r in single quotes as strconv.QuoteRune writes it (ascii:
// QuoteRuneToASCII); surrogates and values past U+10FFFF as U+FFFD.
void AppendQuotedRune(std::string& out, char32_t r, bool ascii = false);

}  // namespace goquote
