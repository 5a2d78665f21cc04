// gotemplate/html/utf8.hpp: the small UTF-8 and quoting helpers that the
// transitions and escapers share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gotemplate::html {

// The rune at s[i] and its width; an invalid or cut sequence reads as
// U+FFFD of width 1 (as Go decodes).
char32_t decode_rune(std::string_view s, std::size_t i, std::size_t& width);
// The last rune of s (U+FFFD, width 1, when invalid); s must not be empty.
char32_t decode_last_rune(std::string_view s, std::size_t& width);
void append_rune(std::string& out, char32_t r);
// The first n runes of s.
std::string_view truncate_runes(std::string_view s, std::size_t n);
// Go's strconv.Quote (the "%q" of a string).
std::string go_quote(std::string_view s);

}  // namespace gotemplate::html
