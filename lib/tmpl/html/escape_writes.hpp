// tmpl/html/escape_writes.hpp: the byte tables and few-byte writers the
// escapers share (internal to the HTML layer): which bytes each flavour of
// HTML text rewrites and into what, replacements padded for one 8-byte
// store, integers and \u escapes, and the loop that appends clean runs and
// replacements (append_replaced).
#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "tmpl/html/byte_scan.hpp"
#include "tmpl/utf8.hpp"

namespace tmpl::html::writes {
// Internal linkage, as the tables' addresses are template arguments and
// compared in constant expressions; only escapers.cpp includes this.
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

inline bool html_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The two digits of 0 to 99.
constexpr std::array<char, 200> kDigitPairs = [] {
    std::array<char, 200> t{};
    for (int k = 0; k < 100; ++k) {
        t[static_cast<std::size_t>(2 * k)] = static_cast<char>('0' + k / 10);
        t[static_cast<std::size_t>(2 * k + 1)] = static_cast<char>('0' + k % 10);
    }
    return t;
}();

// Writes i in decimal at d (room for 20 bytes); returns the end.
inline char* write_int(std::int64_t i, char* d) {
    if constexpr (std::endian::native == std::endian::little) {
        if (static_cast<std::uint64_t>(i) < 10000) {  // most numbers of a page: two digit pairs
            const auto v = static_cast<unsigned>(i);
            std::uint16_t hi, lo;
            std::memcpy(&hi, &kDigitPairs[2 * (v / 100)], 2);
            std::memcpy(&lo, &kDigitPairs[2 * (v % 100)], 2);
            const unsigned n = v < 10 ? 1 : v < 100 ? 2 : v < 1000 ? 3 : 4;
            // The four digits as one word, its leading zeros shifted out;
            // stored whole, n of its bytes kept.
            const std::uint32_t w = (hi | std::uint32_t(lo) << 16) >> (8 * (4 - n));
            std::memcpy(d, &w, 4);
            return d + n;
        }
    }
    return std::to_chars(d, d + 20, i).ptr;
}

// Appends i in decimal.
inline void append_int(std::int64_t i, std::string& out) {
    char d[24];
    out.append(d, static_cast<std::size_t>(write_int(i, d) - d));
}

// ---- HTML ----------------------------------------------------------------

// Replacement of each byte, empty to keep it. A table per flavour: text
// and quoted values; unquoted values (also spaces, '=' and '`').
using ByteTable = std::array<std::string_view, 256>;

constexpr ByteTable make_html_table(bool unquoted) {
    ByteTable t{};
    t['\0'] = unquoted ? "&#xfffd;" : "\xEF\xBF\xBD";
    t['"'] = "&#34;";
    t['&'] = "&amp;";
    t['\''] = "&#39;";
    t['+'] = "&#43;";
    t['<'] = "&lt;";
    t['>'] = "&gt;";
    if (unquoted) {
        t['\t'] = "&#9;";
        t['\n'] = "&#10;";
        t['\v'] = "&#11;";
        t['\f'] = "&#12;";
        t['\r'] = "&#13;";
        t[' '] = "&#32;";
        t['='] = "&#61;";
        t['`'] = "&#96;";
    }
    return t;
}
constexpr ByteTable kHtmlTable = make_html_table(false);
constexpr ByteTable kUnquotedTable = make_html_table(true);

constexpr ByteFlags flags_of(const ByteTable& t) {
    ByteFlags f{};
    for (std::size_t c = 0; c < 256; ++c) f[c] = t[c].empty() ? 0 : 1;
    return f;
}
constexpr ByteFlags kHtmlFlags = flags_of(kHtmlTable);
// Unquoted values also rewrite some runes outside ASCII (see
// unquoted_rune): every byte from 0x80 on is looked at.
constexpr ByteFlags kUnquotedFlags = [] {
    ByteFlags f = flags_of(kUnquotedTable);
    for (std::size_t c = 0x80; c < 256; ++c) f[c] = 1;
    return f;
}();

// A replacement padded to eight bytes (a table of them is read with
// fixed-size loads).
struct PaddedText {
    char bytes[8];
    std::uint8_t size;
};
using PaddedTable = std::array<PaddedText, 256>;

constexpr PaddedTable padded(const ByteTable& t) {
    PaddedTable p{};
    for (std::size_t c = 0; c < 256; ++c) {
        for (std::size_t k = 0; k < t[c].size(); ++k) p[c].bytes[k] = t[c][k];
        p[c].size = static_cast<std::uint8_t>(t[c].size());
    }
    return p;
}
template <const ByteTable& T>
constexpr PaddedTable kPadded = padded(T);

inline void put_padded(const PaddedText& r, std::string& out) { out.append(r.bytes, r.size); }

// Appends "\u" and four lower-case hex digits of r (r < 0x10000).
inline void put_unicode_escape(char32_t r, std::string& out) {
    char d[6];
    d[0] = '\\';
    d[1] = 'u';
    d[2] = kLowerHex[(r >> 12) & 15];
    d[3] = kLowerHex[(r >> 8) & 15];
    d[4] = kLowerHex[(r >> 4) & 15];
    d[5] = kLowerHex[r & 15];
    out.append(d, 6);
}

// In an unquoted attribute value the runes U+FDD0 to U+FDEF and U+FFF0 to
// U+FFFF are written as "&#x....;", a byte that starts no valid sequence
// as "&#xfffd;" (the rune it reads as); other runes stay. Appends the rune
// at s[0] (s[0] >= 0x80) and returns its byte length.
inline std::size_t unquoted_rune(std::string_view s, std::string& out) {
    std::size_t w = 0;
    const char32_t r = decode_rune(s, 0, w);
    if ((r >= 0xFDD0 && r <= 0xFDEF) || (r >= 0xFFF0 && r <= 0xFFFF)) {
        char d[8];
        std::memcpy(d, "&#x", 3);
        for (int k = 0; k < 4; ++k) d[3 + k] = kLowerHex[(r >> (12 - 4 * k)) & 15];
        d[7] = ';';
        out.append(d, 8);
    } else {
        out.append(s.data(), w);
    }
    return w;
}

// Appends s with T's replacements: each clean run, then the replacement
// of the byte that ends it.
template <const ByteTable& T, const ByteFlags& F>
inline void append_replaced(std::string_view s, std::string& out) {
    for (;;) {
        const std::size_t at = first_flagged<F>(s);
        out.append(s.data(), at);
        if (at == s.size()) return;
        const auto c = static_cast<unsigned char>(s[at]);
        if constexpr (&T == &kUnquotedTable) {
            if (c >= 0x80) {
                s.remove_prefix(at);
                s.remove_prefix(unquoted_rune(s, out));
                continue;
            }
        }
        put_padded(kPadded<T>[c], out);
        s.remove_prefix(at + 1);
    }
}

// Appends s with T's replacements; false (nothing appended) when T
// rewrites no byte of s.
template <const ByteTable& T, const ByteFlags& F>
bool replace_bytes(std::string_view s, std::string& out) {
    if (first_flagged<F>(s) == s.size()) return false;
    append_replaced<T, F>(s, out);
    return true;
}

}  // namespace
}  // namespace tmpl::html::writes
