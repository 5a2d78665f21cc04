/*
 * Pins down which list URLs AcceptedListURL lets through for a configured API host. A table pairs
 * a URL and a host with the expected verdict, and one loop checks the rows independently of each
 * other. The accepted rows have the https scheme, the configured host with its port as written, no
 * user part, and the path /api/v2/pokemon with at most one closing slash. Queries and fragments
 * may vary widely, within the limits that the later rows mark out.
 */
#include "internal/infrastructure/app/SiteURL.hpp"

#include <gtest/gtest.h>

using quorvane::app::AcceptedListURL;

struct SlugCase {
    const char* slug;
    const char* apiHost;
    bool accepted;
};

TEST(AcceptedListURL, Table) {
    const SlugCase cases[] = {
        {"https://pokeapi.co/api/v2/pokemon", "pokeapi.co", true},
        {"https://pokeapi.co/api/v2/pokemon/", "pokeapi.co", true},
        {"https://pokeapi.co/api/v2/pokemon?offset=20&limit=20", "pokeapi.co", true},
        {"https://pokeapi.co/api/v2/pokemon/?offset=20&limit=20#top", "pokeapi.co", true},
        {"HTTPS://PokeAPI.co/api/v2/pokemon", "pokeapi.co", true},
        {"https://pokeapi.co/api/v2/pokemon/?q=1#\xC3\xA9", "pokeapi.co", true},
        {"", "pokeapi.co", false},
        {"http://pokeapi.co/api/v2/pokemon", "pokeapi.co", false},
        {"https://evil.example/api/v2/pokemon", "pokeapi.co", false},
        {"https://pokeapi.co.evil.example/api/v2/pokemon", "pokeapi.co", false},
        {"https://pokeapi.co:443/api/v2/pokemon", "pokeapi.co", false},
        {"https://pokeapi.co:/api/v2/pokemon", "pokeapi.co", false},
        {"https://user@pokeapi.co/api/v2/pokemon", "pokeapi.co", false},
        {"https://@pokeapi.co/api/v2/pokemon", "pokeapi.co", false},
        {"https://evil.example@pokeapi.co/api/v2/pokemon", "pokeapi.co", false},
        {"https://pokeapi.co/api/v2/pokemon/1/", "pokeapi.co", false},
        {"https://pokeapi.co/api/v2/pokemon//", "pokeapi.co", false},
        {"https://pokeapi.co/api/v2/Pokemon", "pokeapi.co", false},
        {"https://pokeapi.co/api/v2/pokemo%6E", "pokeapi.co", false},
        {"https://pokeapi.co/api/v2/../v2/pokemon", "pokeapi.co", false},
        {"https://pokeapi%2Eco/api/v2/pokemon", "pokeapi.co", false},
        {"//pokeapi.co/api/v2/pokemon", "pokeapi.co", false},
        {"/api/v2/pokemon", "pokeapi.co", false},
        // The query may be anything Go's url.Parse takes; control bytes are
        // refused before the fragment, bad escapes inside the fragment.
        {"https://pokeapi.co/api/v2/pokemon?offset=0&limit=20 x", "pokeapi.co", true},
        {"https://pokeapi.co/api/v2/pokemon?a=%zz&b=%", "pokeapi.co", true},
        {"https://pokeapi.co/api/v2/pokemon?a=\xC3\xA9[1]{}|\"<>^`\\", "pokeapi.co", true},
        {"https://pokeapi.co/api/v2/pokemon?a#b#c", "pokeapi.co", true},
        {"https://pokeapi.co/api/v2/pokemon??", "pokeapi.co", true},
        {"https://pokeapi.co/api/v2/pokemon?", "pokeapi.co", true},
        {"https://pokeapi.co/api/v2/pokemon#a b%41\x01", "pokeapi.co", true},
        {"https://pokeapi.co/api/v2/pokemon#%zz", "pokeapi.co", false},
        {"https://pokeapi.co/api/v2/pokemon#x%2", "pokeapi.co", false},
        {"https://pokeapi.co/api/v2/pokemon?a=\x01", "pokeapi.co", false},
        {"https://pokeapi.co/api/v2/pokemon?a=b\t", "pokeapi.co", false},
        {"https://pokeapi.co/api/v2/pokemon?a=\x7f", "pokeapi.co", false},
        {"https://pokeapi.co/api/v2/pokemon ", "pokeapi.co", false},
        {"https://pokeapi.co /api/v2/pokemon", "pokeapi.co", false},
        {"https://pokeapi.co?x@y/api/v2/pokemon", "pokeapi.co", false},
        {" https://pokeapi.co/api/v2/pokemon", "pokeapi.co", false},
        {"https:pokeapi.co/api/v2/pokemon", "pokeapi.co", false},
        {"https:///api/v2/pokemon", "pokeapi.co", false},
        // A path spelt with escapes decodes to the list path, but the fetcher
        // would send it as written.
        {"https://pokeapi.co/api/v2/%70okemon", "pokeapi.co", false},
        {"https://pokeapi.co/api/v2/pokemon%2F", "pokeapi.co", false},
        {"https://127.0.0.1:8443/api/v2/pokemon?offset=20&limit=20", "127.0.0.1:8443", true},
        {"https://127.0.0.1/api/v2/pokemon", "127.0.0.1:8443", false},
        {"https://127.0.0.1:8444/api/v2/pokemon", "127.0.0.1:8443", false},
        {"https://127.0.0.1:08443/api/v2/pokemon", "127.0.0.1:8443", false},
        {"https://[::1]:8443/api/v2/pokemon", "[::1]:8443", true},
        {"https://localhost:8443/api/v2/pokemon", "127.0.0.1:8443", false},
    };
    for (const auto& c : cases) {
        // EXPECT lets the remaining rows run after a mismatch, and the message names the row,
        // since the line number is the same for all of them.
        EXPECT_EQ(AcceptedListURL(c.slug, c.apiHost), c.accepted) << c.slug << " on " << c.apiHost;
    }
}
