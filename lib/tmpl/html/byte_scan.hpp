// tmpl/html/byte_scan.hpp: how the escapers find the bytes they rewrite.
// Each escaper names those bytes in a 256-entry flag table; first_flagged
// skips the clean text before the next flagged byte. With SSE2 (every
// x86-64) it tests 16 bytes at a time against the table's ranges of
// flagged bytes, which are worked out from the table at compile time; texts
// under 16 bytes are read as two overlapping 8- or 4-byte words, so no
// load strays past the text. A table of many ranges that leaves the bytes
// most texts are made of alone (ASCII letters, digits, - . / : _) first
// tests a block for being made of those only, in fewer steps. Elsewhere it
// reads the table eight bytes a round.
//
//   constexpr ByteFlags kQuotes = flags_for("\"'");
//   std::size_t i = first_flagged<kQuotes>(s);      // s.size(): none
//
// Internal to the HTML layer (escapers.cpp and its tests).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tmpl::html {

using ByteFlags = std::array<std::uint8_t, 256>;

// A table flagging the given bytes.
constexpr ByteFlags flags_for(std::string_view bytes) {
    ByteFlags f{};
    for (char c : bytes) f[static_cast<unsigned char>(c)] = 1;
    return f;
}

// Flagged bytes grouped into runs of consecutive values.
struct ByteRange {
    std::uint8_t lo, hi;
};

constexpr std::size_t flagged_range_count(const ByteFlags& f) {
    std::size_t n = 0;
    for (std::size_t c = 0; c < 256; ++c)
        if (f[c] && (c == 0 || !f[c - 1])) ++n;
    return n;
}

template <const ByteFlags& F>
constexpr auto flagged_ranges() {
    std::array<ByteRange, flagged_range_count(F)> r{};
    std::size_t n = 0;
    for (std::size_t c = 0; c < 256; ++c) {
        if (!F[c]) continue;
        if (c == 0 || !F[c - 1]) r[n].lo = static_cast<std::uint8_t>(c);
        if (c == 255 || !F[c + 1]) r[n++].hi = static_cast<std::uint8_t>(c);
    }
    return r;
}

// The portable scan: the table, eight bytes a round while none is flagged.
inline std::size_t first_flagged_by_table(const ByteFlags& f, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        if (f[p[i]] | f[p[i + 1]] | f[p[i + 2]] | f[p[i + 3]] | f[p[i + 4]] | f[p[i + 5]] |
            f[p[i + 6]] | f[p[i + 7]])
            break;
    }
    while (i < n && !f[p[i]]) ++i;
    return i;
}

#if defined(__SSE2__)
namespace detail {

inline __m128i splat(std::uint8_t c) { return _mm_set1_epi8(static_cast<char>(c)); }

// 0xFF in each lane whose byte lies in R.
template <ByteRange R>
inline __m128i lanes_in(__m128i x) {
    constexpr unsigned width = unsigned(R.hi) - R.lo + 1;
    if constexpr (R.lo == R.hi) {
        return _mm_cmpeq_epi8(x, splat(R.lo));
    } else if constexpr (std::has_single_bit(width) && (R.lo & (width - 1)) == 0) {
        // An aligned block of 2^k values: the low k bits set give its top.
        return _mm_cmpeq_epi8(_mm_or_si128(x, splat(static_cast<std::uint8_t>(width - 1))), splat(R.hi));
    } else if constexpr (R.lo == 0) {
        return _mm_cmpeq_epi8(_mm_min_epu8(x, splat(R.hi)), x);
    } else if constexpr (R.hi == 255) {
        return _mm_cmpeq_epi8(_mm_max_epu8(x, splat(R.lo)), x);
    } else {
        const __m128i y = _mm_sub_epi8(x, splat(R.lo));
        return _mm_cmpeq_epi8(_mm_min_epu8(y, splat(static_cast<std::uint8_t>(R.hi - R.lo))), y);
    }
}

template <const ByteFlags& F, std::size_t... K>
inline int range_mask([[maybe_unused]] __m128i x, std::index_sequence<K...>) {
    [[maybe_unused]] constexpr auto r = flagged_ranges<F>();
    __m128i m = _mm_setzero_si128();
    ((m = _mm_or_si128(m, lanes_in<r[K]>(x))), ...);
    return _mm_movemask_epi8(m);
}

// Bytes most texts are made of: ASCII letters, digits, - . / : _
inline constexpr ByteFlags kCommonBytes = [] {
    ByteFlags f{};
    for (std::size_t c = 0; c < 256; ++c)
        f[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '-' && c <= ':') || c == '_';
    return f;
}();

// Bit k set when byte k of x is one of kCommonBytes.
inline int common_mask(__m128i x) {
    const __m128i l = _mm_sub_epi8(_mm_or_si128(x, splat(0x20)), splat('a'));  // either case
    const __m128i letters = _mm_cmpeq_epi8(_mm_min_epu8(l, splat('z' - 'a')), l);
    const __m128i p = _mm_sub_epi8(x, splat('-'));
    const __m128i paths = _mm_cmpeq_epi8(_mm_min_epu8(p, splat(':' - '-')), p);
    return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letters, paths), _mm_cmpeq_epi8(x, splat('_'))));
}

// Whether F's blocks are tested for common bytes first: F has more ranges
// than the common test costs, and flags none of those bytes.
template <const ByteFlags& F>
constexpr bool tests_common_first() {
    if (flagged_range_count(F) <= 6) return false;
    for (std::size_t c = 0; c < 256; ++c)
        if (kCommonBytes[c] && F[c]) return false;
    return true;
}

// Bit k set when byte k of x is flagged, for the lanes in `lanes`.
template <const ByteFlags& F>
inline int flagged_mask(__m128i x, int lanes = 0xFFFF) {
    if constexpr (tests_common_first<F>())
        if ((common_mask(x) & lanes) == lanes) return 0;
    return range_mask<F>(x, std::make_index_sequence<flagged_range_count(F)>{}) & lanes;
}

inline __m128i load16(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load8(const unsigned char* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load4(const unsigned char* p) {
    std::int32_t w;
    std::memcpy(&w, p, 4);
    return _mm_cvtsi32_si128(w);
}

}  // namespace detail
#endif

#if defined(__SSE2__)
namespace detail {

// first_flagged of a text of 16 bytes or more, out of line; the short
// texts of most values are scanned inline where they are escaped.
template <const ByteFlags& F>
std::size_t first_flagged_in_blocks(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
        if (int m = flagged_mask<F>(load16(p + i))) return i + static_cast<unsigned>(std::countr_zero(unsigned(m)));
    if (i == n) return n;
    // The last block overlaps the clean bytes before i: a flag there lies
    // at i or later.
    if (int m = flagged_mask<F>(load16(p + n - 16))) return n - 16 + static_cast<unsigned>(std::countr_zero(unsigned(m)));
    return n;
}

}  // namespace detail
#endif

// The position of the first byte of s that F flags, or s.size().
template <const ByteFlags& F>
inline std::size_t first_flagged(std::string_view s) {
#if defined(__SSE2__)
    using namespace detail;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    if (n >= 16) return first_flagged_in_blocks<F>(p, n);
    if (n >= 8) {
        // Bytes 0-7, then the last eight (overlapping when n < 16).
        const unsigned m = unsigned(flagged_mask<F>(_mm_unpacklo_epi64(load8(p), load8(p + n - 8))));
        if (m & 0xFF) return static_cast<unsigned>(std::countr_zero(m));
        if (m) return n - 16 + static_cast<unsigned>(std::countr_zero(m));
        return n;
    }
    if (n >= 4) {
        const unsigned m = unsigned(flagged_mask<F>(_mm_unpacklo_epi32(load4(p), load4(p + n - 4)), 0xFF));
        if (m & 0xF) return static_cast<unsigned>(std::countr_zero(m));
        if (m) return n - 8 + static_cast<unsigned>(std::countr_zero(m));
        return n;
    }
    std::size_t i = 0;
    while (i < n && !F[p[i]]) ++i;
    return i;
#else
    return first_flagged_by_table(F, s);
#endif
}

// The same from position `from` on.
template <const ByteFlags& F>
inline std::size_t first_flagged(std::string_view s, std::size_t from) {
    return from + first_flagged<F>(s.substr(from));
}

}  // namespace tmpl::html
