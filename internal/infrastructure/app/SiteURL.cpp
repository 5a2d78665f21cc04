#include "internal/infrastructure/app/SiteURL.hpp"

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>

namespace quorvane::app {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

}  // namespace

bool AcceptedListURL(std::string_view slug, std::string_view apiHost) {
    if (slug.empty()) return false;
    auto api = boost::urls::parse_authority(apiHost);
    if (!api || api->has_userinfo()) return false;
    auto u = boost::urls::parse_uri(slug);
    if (!u) return false;
    if (!equalFold(u->scheme(), "https")) return false;
    if (!u->has_authority() || u->has_userinfo()) return false;
    if (!equalFold(u->encoded_host(), api->encoded_host())) return false;
    if (api->has_port()) {
        if (!u->has_port() || u->port() != api->port()) return false;
    } else if (u->has_port()) {
        return false;
    }
    std::string_view path = u->encoded_path();
    return path == "/api/v2/pokemon" || path == "/api/v2/pokemon/";
}

}  // namespace quorvane::app
