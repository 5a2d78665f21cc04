// tmpl/utf8.hpp: reading and writing UTF-8 the way the template language
// counts runes: a byte that starts no valid sequence (overlong forms and
// surrogates included) is one rune, U+FFFD, of width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tmpl {

inline constexpr char32_t kReplacement = 0xFFFD;

// The rune at s[i] (i < s.size()); sets width to its byte length.
inline char32_t decode_rune(std::string_view s, std::size_t i, std::size_t& width) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    const std::size_t left = s.size() - i;
    auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
    width = 1;
    if (c < 0x80) return c;
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
        width = 2;
        return ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    }
    if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
        char32_t r = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kReplacement;
        width = 3;
        return r;
    }
    if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        char32_t r = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
                     (b(3) & 0x3Fu);
        if (r < 0x10000 || r > 0x10FFFF) return kReplacement;
        width = 4;
        return r;
    }
    return kReplacement;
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
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (r >> 6)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (r >> 12)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (r >> 18)));
        out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
}

}  // namespace tmpl
