#include "gotemplate/html/utf8.hpp"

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
    if (i + need >= s.size()) return 0xFFFD;
    for (std::size_t k = 1; k <= need; ++k) {
        unsigned char x = b(i + k);
        if ((x & 0xC0) != 0x80) return 0xFFFD;
        r = (r << 6) | (x & 0x3F);
    }
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
    width = need + 1;
    return r;
}

char32_t decode_last_rune(std::string_view s, std::size_t& width) {
    width = 1;
    if (s.empty()) return 0xFFFD;
    std::size_t end = s.size();
    std::size_t start = end - 1;
    std::size_t lim = end >= 4 ? end - 4 : 0;
    while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t w;
    char32_t r = decode_rune(s, start, w);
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

namespace {
// Printable as Go's strconv.IsPrint sees it, approximately: every assigned
// rune except controls, the line/paragraph separators, soft hyphen and the
// private and unassigned ends of the planes.
bool printable(char32_t r) {
    if (r < 0x20 || r == 0x7F) return false;
    if (r >= 0x80 && r < 0xA0) return false;
    if (r == 0xAD) return false;
    if (r == 0x2028 || r == 0x2029) return false;
    if (r >= 0x200B && r <= 0x200F) return false;
    if (r >= 0x202A && r <= 0x202E) return false;
    if (r >= 0x2060 && r <= 0x206F) return false;
    if (r == 0xFEFF) return false;
    if (r >= 0xFFF0 && r <= 0xFFFB) return false;
    if (r == 0xFFFE || r == 0xFFFF) return false;
    if (r >= 0xE000 && r <= 0xF8FF) return false;
    if (r >= 0xF0000) return false;
    return true;
}
}  // namespace

std::string go_quote(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        std::size_t w;
        char32_t r = decode_rune(s, i, w);
        if (r == 0xFFFD && w == 1 && static_cast<unsigned char>(s[i]) >= 0x80 &&
            !(s.substr(i, 3) == "\xEF\xBF\xBD")) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
            i += 1;
            continue;
        }
        if (r == 0xFFFD && s.substr(i, 3) == "\xEF\xBF\xBD") w = 3;
        switch (r) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
            if (printable(r)) {
                out.append(s.substr(i, w));
            } else if (r < 0x80) {
                out += "\\x";
                out += hex[r >> 4];
                out += hex[r & 15];
            } else if (r < 0x10000) {
                out += "\\u";
                for (int k = 12; k >= 0; k -= 4) out += hex[(r >> k) & 15];
            } else {
                out += "\\U";
                for (int k = 28; k >= 0; k -= 4) out += hex[(r >> k) & 15];
            }
        }
        i += w;
    }
    out += '"';
    return out;
}

}  // namespace gotemplate::html
