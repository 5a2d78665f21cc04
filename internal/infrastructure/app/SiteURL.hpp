// The pagination page's rule for the list URL it may fetch.
//
//   AcceptedListURL("https://pokeapi.co/api/v2/pokemon?offset=20&limit=20", "pokeapi.co")  true
//   AcceptedListURL("https://pokeapi.co/api/v2/pokemon?q=a b|{}", "pokeapi.co")            true
//   AcceptedListURL("https://pokeapi.co/api/v2/%70okemon", "pokeapi.co")                   false
//
// Errors: none; the rule is a yes or no.
#pragma once

#include <string_view>

namespace quorvane::app {

// True when `slug` is an absolute URL of the API's list resource on apiHost
// ("host" or "host:port"):
//   - it parses as a URL the way Go's url.Parse takes it: no control byte
//     (below 0x20, or 0x7f) before the fragment, and every '%' of the
//     fragment starts a two-digit hex escape; the query is not checked at all,
//     so blanks, '%zz', '|', '{}', non-ASCII bytes and a second '#' pass;
//   - scheme https (any letter case);
//   - the authority equal to apiHost, letter case ignored: so no user
//     information (not even an empty "@"), and a port exactly when apiHost
//     has one, with the same digits;
//   - the path written exactly "/api/v2/pokemon" or "/api/v2/pokemon/". A
//     path spelt with escapes ("/api/v2/%70okemon", "/api/v2/pokemon%2F") is
//     refused, though it decodes to one of those: the slug reaches the fetcher
//     unchanged, and on the wire it names another path.
bool AcceptedListURL(std::string_view slug, std::string_view apiHost);

}  // namespace quorvane::app
