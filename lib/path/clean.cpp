#include "path/clean.hpp"

#include <vector>

namespace qvpath {

std::string Clean(std::string_view p) {
    if (p.empty()) return ".";
    bool rooted = p[0] == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < p.size()) {
        while (i < p.size() && p[i] == '/') ++i;
        std::size_t j = i;
        while (j < p.size() && p[j] != '/') ++j;
        std::string_view seg = p.substr(i, j - i);
        i = j;
        if (seg.empty() || seg == ".") continue;
        // ".." removes the segment before it; at the root it is dropped
        // ("/.." is "/"), in a relative path with nothing to remove it stays.
        if (seg == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(seg);
            continue;
        }
        parts.push_back(seg);
    }
    std::string out;
    if (rooted) out.push_back('/');
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out.push_back('/');
        out.append(parts[k]);
    }
    if (out.empty()) return ".";
    return out;
}

}  // namespace qvpath
