// tmpl/utf8.hpp: reading and writing UTF-8 the way the template language
// counts runes: a byte that starts no valid sequence (overlong forms and
// surrogates included) is one rune, U+FFFD, of width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "goquote/quote.hpp"

namespace tmpl {

inline constexpr char32_t kReplacement = 0xFFFD;

// The rune at s[i] (i < s.size()); sets width to its byte length. ASCII is
// read here; longer sequences by the one UTF-8 reader of goquote.
inline char32_t decode_rune(std::string_view s, std::size_t i, std::size_t& width) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    width = 1;
    if (c < 0x80) return c;
    char32_t r = 0;
    const std::size_t n = goquote::DecodeRune(s, i, r);
    if (n == 0) return kReplacement;
    width = n;
    return r;
}

// Whether the byte run at s[i] is a valid encoding (decode_rune's U+FFFD
// for a bad byte is then told apart from an encoded U+FFFD).
inline bool valid_rune_at(std::string_view s, std::size_t i) {
    std::size_t w = 0;
    char32_t r = decode_rune(s, i, w);
    return r != kReplacement || w == 3;
}

inline std::size_t rune_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0, w = 0; i < s.size(); i += w, ++n) decode_rune(s, i, w);
    return n;
}

// Appends r in UTF-8; surrogates and values past U+10FFFF as U+FFFD.
inline void append_rune(std::string& out, char32_t r) {
    if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacement;
    if (r < 0x80) out.push_back(static_cast<char>(r));
    else goquote::AppendRune(out, r);
}

}  // namespace tmpl
