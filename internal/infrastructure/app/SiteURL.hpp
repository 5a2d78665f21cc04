// The pagination page's rule for the list URL it may fetch.
//
//   AcceptedListURL("https://pokeapi.co/api/v2/pokemon?offset=20&limit=20", "pokeapi.co")  true
#pragma once

#include <string>
#include <string_view>

namespace quorvane::app {

// True when `slug` is an absolute URL of the API's list resource on apiHost
// ("host" or "host:port"): scheme https (any letter case), no user
// information (not even an empty "@"), the host equal to apiHost's host
// (letter case ignored, escapes compared as written), a port exactly when
// apiHost has one and then the same digits, and the path exactly
// "/api/v2/pokemon" or "/api/v2/pokemon/" as written. The query and fragment
// may be anything a URL can hold; text that does not parse as a URL (RFC 3986)
// is refused.
bool AcceptedListURL(std::string_view slug, std::string_view apiHost);

}  // namespace quorvane::app
