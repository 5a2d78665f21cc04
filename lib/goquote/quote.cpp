/*
 * Turns byte strings and single runes into Go-style quoted text, together with the UTF-8 reading
 * and writing and the printability test that this needs. AppendQuoted walks its input from left to
 * right: plain ASCII is copied directly, and the rest goes through DecodeRune to append_escaped,
 * which picks the rune itself or an escape. AppendQuotedRune uses the same escaper with the other
 * quote mark. Nothing is remembered between calls, and output is only appended to the caller's
 * string.
 */
#include "goquote/quote.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "goquote/not_printable.hpp"

namespace goquote {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, zero-padded: 0x200b with 4 digits shifts by 12,
// 8, 4 and 0 and gives "200b".
void hex_escape(std::string& out, const char* prefix, std::uint32_t v, int digits) {
    out += prefix;
    for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(v >> (4 * k)) & 15]);
}

}  // namespace

// Test the width before using r: on a 0 return, r is either untouched or holds the rejected value.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& r) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    std::size_t left = s.size() - i;
    // The bound is tested before the byte is read, so a sequence cut short at the end of s never
    // reads past it.
    auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
    if (c < 0x80) {
        r = c;
        return 1;
    }
    // Lead bytes C0 and C1 could only encode values below 0x80, so starting at C2 rules out
    // overlong two-byte forms.
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
        r = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
        r = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        // E0 80 80 decodes to 0 and is refused as overlong; ED A0 80 decodes to 0xD800, a
        // surrogate.
        return r < 0x800 || (r >= 0xD800 && r <= 0xDFFF) ? 0 : 3;
    }
    if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        r = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
        return r < 0x10000 || r > 0x10FFFF ? 0 : 4;
    }
    return 0;
}

// U+00E9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void AppendRune(std::string& out, char32_t r) {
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

bool IsPrint(char32_t r) {
    if (r < 0x80) return r >= 0x20 && r < 0x7F;
    if (r > 0x10FFFF) return false;
    const auto& t = detail::kNotPrintable;
    // Finds the first range starting above r, so only the range before it can hold r. This relies
    // on the table being sorted by lo without overlaps.
    auto it = std::upper_bound(std::begin(t), std::end(t), static_cast<std::uint32_t>(r),
                               [](std::uint32_t v, const detail::RuneRange& g) { return v < g.lo; });
    if (it == std::begin(t)) return true;
    --it;
    return !(r >= it->lo && r <= it->hi);
}

namespace {

// One valid rune as it stands between quotes of kind `quote`: the quote and
// the backslash escaped, printable runes as they are (ASCII ones only, when
// ascii), the rest as Go's escapes.
void append_escaped(std::string& out, char32_t r, char quote, bool ascii) {
    // Only the enclosing kind of quote is escaped, so a single quote inside double quotes stays
    // bare.
    if (r == static_cast<char32_t>(quote) || r == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(r));
    } else if (IsPrint(r) && (!ascii || r < 0x80)) {
        AppendRune(out, r);
    } else {
        switch (r) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (r < 0x20 || r == 0x7F) hex_escape(out, "\\x", r, 2);
                else if (r < 0x10000) hex_escape(out, "\\u", r, 4);
                else hex_escape(out, "\\U", r, 8);
        }
    }
}

}  // namespace

void AppendQuotedRune(std::string& out, char32_t r, bool ascii) {
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
    out.push_back('\'');
    append_escaped(out, r, '\'', ascii);
    out.push_back('\'');
}

std::string Quote(std::string_view s, int max_runes, bool ascii) {
    std::string out;
    AppendQuoted(out, s, max_runes, ascii);
    return out;
}

void AppendQuoted(std::string& out, std::string_view s, int max_runes, bool ascii) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    int count = 0;
    for (std::size_t i = 0; i < s.size();) {
        // A negative limit short-circuits, so count then stays 0; a limit of 0 gives just the two
        // quotes.
        if (max_runes >= 0 && count++ >= max_runes) break;
        // Printable ASCII other than the quote and the backslash stands
        // for itself.
        if (auto c = static_cast<unsigned char>(s[i]); c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        char32_t r = 0;
        std::size_t w = DecodeRune(s, i, r);
        // Only one byte is consumed, so the next is examined afresh: E2 82 at the end gives
        // \xe2\x82. A properly encoded U+FFFD has width 3 and does not come here.
        if (w == 0) {  // not UTF-8: the byte itself
            hex_escape(out, "\\x", static_cast<unsigned char>(s[i]), 2);
            ++i;
            continue;
        }
        append_escaped(out, r, '"', ascii);
        i += w;
    }
    out.push_back('"');
}

}  // namespace goquote
