#include "internal/infrastructure/app/SiteURL.hpp"

#include "unicase/case.hpp"

namespace quorvane::app {

namespace {

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool AcceptedListURL(std::string_view slug, std::string_view apiHost) {
    if (apiHost.empty() || apiHost.find('@') != std::string_view::npos) return false;

    // The fragment is everything after the first '#'; only its escapes are
    // checked (it is decoded, and a bad escape fails the parse).
    std::string_view rest = slug;
    if (auto hash = slug.find('#'); hash != std::string_view::npos) {
        std::string_view frag = slug.substr(hash + 1);
        for (std::size_t i = 0; i < frag.size(); ++i)
            if (frag[i] == '%' && (i + 2 >= frag.size() || !isHex(frag[i + 1]) || !isHex(frag[i + 2])))
                return false;
        rest = slug.substr(0, hash);
    }
    for (unsigned char c : rest)
        if (c < 0x20 || c == 0x7f) return false;

    // The query is everything after the first '?' and is taken as it is.
    rest = rest.substr(0, rest.find('?'));

    constexpr std::string_view scheme = "https://";
    if (rest.size() < scheme.size() || !unicase::EqualFoldASCII(rest.substr(0, scheme.size()), scheme)) return false;
    rest.remove_prefix(scheme.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    if (!unicase::EqualFoldASCII(rest.substr(0, slash), apiHost)) return false;
    std::string_view path = rest.substr(slash);
    return path == "/api/v2/pokemon" || path == "/api/v2/pokemon/";
}

}  // namespace quorvane::app
