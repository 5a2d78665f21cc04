// The URL and proxy rules of the client, as Go 1.19's net/http applies them
// (each row was checked against Go's client).
#include "httpclient/target.hpp"

#include <gtest/gtest.h>

using namespace httpclient::detail;

// A bare name covers itself and its subdomains, but the match must begin at a label boundary:
// "api.test" takes "sub.api.test" and leaves "xapi.test". A leading "." or "*." drops the name
// itself and keeps the subdomains. An entry with a port also needs that port to be equal, while
// one without a port accepts whichever the request uses.
TEST(Target, NoProxyEntriesMatchAsGoMatchesThem) {
    struct Case {
        const char* noProxy;
        // The host comes without brackets even for IPv6, though the entry needs them once it
        // carries a port.
        const char* host;
        const char* port;
        bool match;
    } cases[] = {
        {"api.test:8443", "api.test", "8443", true},
        {"api.test:8443", "api.test", "443", false},
        {"api.test:8443", "sub.api.test", "8443", true},
        {"api.test:443", "api.test", "443", true},  // the default port counts
        {"api.test", "api.test", "8443", true},
        {"api.test", "sub.api.test", "8443", true},
        {"api.test", "xapi.test", "8443", false},
        {".api.test", "api.test", "443", false},
        {".api.test", "sub.api.test", "8443", true},
        {"*.api.test", "sub.api.test", "8443", true},
        {"*.api.test", "api.test", "8443", false},
        {"test", "api.test", "443", true},
        {"*", "anything", "1", true},
        {"10.0.0.0/8", "10.1.2.3", "8443", true},
        {"10.0.0.0/8", "11.1.2.3", "8443", false},
        {"10.1.2.3:8443", "10.1.2.3", "8443", true},
        {"10.1.2.3:8443", "10.1.2.3", "443", false},
        {"[::2]:8443", "::2", "8443", true},
        {"::2", "::2", "8443", true},
        {" API.TEST:8443 , other", "api.test", "8443", true},
        {"", "api.test", "443", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(NoProxyMatches(c.noProxy, c.host, c.port), c.match)
            << c.noProxy << " / " << c.host << ":" << c.port;
}

// For "../c" on "/a/b", the last segment "b" goes first, leaving "/a/"; ".." then climbs to "/",
// giving "/c". An empty location keeps the base's query, whereas "?r" replaces it.
TEST(Target, LocationsResolveAgainstTheRequestURL) {
    struct Case {
        const char *base, *location, *want;
    } cases[] = {
        {"https://h/a/b", "../c", "https://h/c"},
        {"https://h/a/b", "c?x=1", "https://h/a/c?x=1"},
        {"https://h/a/b?q", "", "https://h/a/b?q"},
        {"https://h/a/b?q", "?r", "https://h/a/b?r"},
        {"https://h/a/b", "/x/./y/../z", "https://h/x/z"},
        {"https://h/a", "//other:1/p", "https://other:1/p"},
        {"https://h/a", "http://o/p#frag", "http://o/p"},
    };
    for (auto& c : cases) {
        // Declared inside the loop so that a message from one row cannot leak into the next row's
        // check.
        std::string err;
        EXPECT_EQ(ResolveLocation(c.base, c.location, err), c.want) << c.base << " + " << c.location;
        EXPECT_EQ(err, "");
    }
    std::string err;
    // A bad location yields an empty result, and the error quotes the location as given, not the
    // base.
    EXPECT_EQ(ResolveLocation("https://h/a", "/%zz", err), "");
    EXPECT_EQ(err, "parse \"/%zz\": invalid URL escape \"%zz\"");
}
