// Letter case of text, as Go changes and compares it.
//
//   unicase::ToLower("TEMPLATELOCAT\u0130ON")  -> "templatelocation"  (U+0130 -> 'i')
//   unicase::ToLower("\u03a3\u0391\u03a3")     -> "\u03c3\u03b1\u03c3"  (no final-sigma rule)
//   unicase::ToLower("A\xff")                  -> "a\uFFFD"           (a bad byte becomes U+FFFD)
//   unicase::ToLower(U'\u1E9E')                -> U'\u00DF'
//   unicase::ToLowerASCII("Content-TYPE")      -> "content-type"
//   unicase::EqualFoldASCII("HTTPS", "https")  -> true
//   unicase::LowerInitial("Connection refused") -> "connection refused"
//
// Errors: none; a byte that is not UTF-8 reads as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace unicase {

// Go's unicode.ToLower: the simple lower-case mapping of Go 1.19's tables
// (Unicode 13.0.0), one rune to one rune; a rune without one maps to itself.
char32_t ToLower(char32_t r);

// Go's strings.ToLower: every rune mapped by ToLower(char32_t); every byte
// that is not part of valid UTF-8 becomes U+FFFD.
std::string ToLower(std::string_view s);

// 'A'..'Z' to 'a'..'z'; every other byte unchanged.
constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ToLowerASCII(std::string_view s);

// Equal when ASCII letters are compared without regard to case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// `s` with its first letter lower-cased, as Go writes the C library's error
// texts: "No such file or directory" -> "no such file or directory". A text
// that opens with two capitals (an acronym: "RPC struct is bad") is kept.
std::string LowerInitial(std::string s);

}  // namespace unicase
