#include "unicase/case.hpp"

#include "goquote/quote.hpp"
#include "unicase/lower_table.hpp"

#include <algorithm>
#include <iterator>

namespace unicase {

char32_t ToLower(char32_t r) {
    if (r < 0x80) return static_cast<char32_t>(ToLowerASCII(static_cast<char>(r)));
    // The table holds spans [lo, hi] in which every `stride`-th code point
    // lowers by the same `delta` (upper and lower case letters alternate in
    // many blocks); a code point between those steps has no lower case.
    const auto& t = detail::kLowerSpans;
    auto it = std::upper_bound(std::begin(t), std::end(t), static_cast<std::uint32_t>(r),
                               [](std::uint32_t v, const detail::LowerSpan& s) { return v < s.lo; });
    if (it == std::begin(t)) return r;
    --it;
    if (r > it->hi || (r - it->lo) % it->stride != 0) return r;
    return static_cast<char32_t>(static_cast<std::int32_t>(r) + it->delta);
}

std::string ToLower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(ToLowerASCII(static_cast<char>(c)));
            ++i;
            continue;
        }
        char32_t r = 0;
        std::size_t w = goquote::DecodeRune(s, i, r);
        if (w == 0) {  // an invalid byte becomes U+FFFD, one byte consumed
            r = 0xFFFD;
            w = 1;
        }
        goquote::AppendRune(out, ToLower(r));
        i += w;
    }
    return out;
}

std::string ToLowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ToLowerASCII(c);
    return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ToLowerASCII(x) == ToLowerASCII(y); });
}

std::string LowerInitial(std::string s) {
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    if (!s.empty() && upper(s[0]) && !(s.size() > 1 && upper(s[1]))) s[0] = ToLowerASCII(s[0]);
    return s;
}

}  // namespace unicase
