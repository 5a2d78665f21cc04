/*
 * Converts between UTF-8 bytes and code points, and cuts or quotes strings. Decoding rests on one
 * routine that reports bad input as U+FFFD with width 1, so a loop that steps by the width moves
 * on by at least one byte. The backward and truncating helpers call that routine, and so share its
 * idea of what is valid.
 */
#include "gotemplate/html/utf8.hpp"

#include "goquote/quote.hpp"

#include <cstdint>

namespace gotemplate::html {

char32_t decode_rune(std::string_view s, std::size_t i, std::size_t& width) {
    width = 1;
    if (i >= s.size()) return 0xFFFD;
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return c;
    std::size_t need;
    char32_t r;
    char32_t min;
    if (c >= 0xC2 && c <= 0xDF) { need = 1; r = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { need = 2; r = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { need = 3; r = c & 0x07; min = 0x10000; }
    else return 0xFFFD;
    // A sequence cut off by the end of s is invalid; width is still 1 here, so the caller skips
    // just the lead byte.
    if (i + need >= s.size()) return 0xFFFD;
    for (std::size_t k = 1; k <= need; ++k) {
        unsigned char x = b(i + k);
        if ((x & 0xC0) != 0x80) return 0xFFFD;
        r = (r << 6) | (x & 0x3F);
    }
    // min rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
    width = need + 1;
    return r;
}

char32_t decode_last_rune(std::string_view s, std::size_t& width) {
    width = 1;
    if (s.empty()) return 0xFFFD;
    std::size_t end = s.size();
    std::size_t start = end - 1;
    // A rune has at most four bytes, so with end = 10 the search stops at index 6.
    std::size_t lim = end >= 4 ? end - 4 : 0;
    while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t w;
    char32_t r = decode_rune(s, start, w);
    // The rune must end exactly at the end of s. For C3 A9 80 the search stops at C3, whose width
    // 2 leaves the stray 80 over.
    if (start + w != end) { width = 1; return 0xFFFD; }
    width = w;
    return r;
}

void append_rune(std::string& out, char32_t r) {
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

std::string_view truncate_runes(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    while (n > 0 && i < s.size()) {
        std::size_t w;
        decode_rune(s, i, w);
        i += w;
        --n;
    }
    return s.substr(0, i);
}

std::string go_quote(std::string_view s) { return goquote::Quote(s); }

}  // namespace gotemplate::html
