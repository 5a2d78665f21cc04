// Tables for the engine's text rules.
#include "web/text.hpp"

#include "goquote/quote.hpp"
#include "path/clean.hpp"

#include <gtest/gtest.h>

using namespace web;

// Checks the text rules that must match Go byte for byte: durations, quoting, query parsing,
// escaping, path cleaning, IP addresses and the redirect body. Each test feeds literal inputs to
// pure functions and compares whole results, so the rows are independent and can be added in any
// order. Besides the web functions, it covers goquote::Quote and qvpath::Clean. Non-ASCII input is
// mostly spelled as byte escapes, so that invalid UTF-8 can stand next to valid text.
TEST(Text, DurationInGoForm) {
    struct { std::int64_t ns; const char* want; } cases[] = {
        {0, "0s"},
        {1, "1ns"},
        {999, "999ns"},
        {1'000, "1\xC2\xB5s"},
        {1'500, "1.5\xC2\xB5s"},
        {12'345, "12.345\xC2\xB5s"},
        {1'500'000, "1.5ms"},
        {100'000'000, "100ms"},
        {1'000'000'000, "1s"},
        {2'250'000'000, "2.25s"},
        {60'000'000'000, "1m0s"},
        {75'000'000'000, "1m15s"},
        {3'603'500'000'000, "1h0m3.5s"},
        {-1'500, "-1.5\xC2\xB5s"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.ns), c.want) << c.ns;
    // The access log cuts durations above a minute to whole seconds.
    EXPECT_EQ(FormatLatency(75'400'000'000), "1m15s");
    // One minute exactly already has the whole-second form, while one nanosecond less keeps all
    // nine decimals. The cut drops the fraction and does not round it: 3603.5 seconds give 1h0m3s.
    EXPECT_EQ(FormatLatency(60'000'000'000), "1m0s");
    EXPECT_EQ(FormatLatency(59'999'999'999), "59.999999999s");
    EXPECT_EQ(FormatLatency(3'603'500'000'000), "1h0m3s");
    EXPECT_EQ(FormatLatency(1'500'000), "1.5ms");
}

TEST(Text, QuotedPath) {
    struct { std::string in, want; } cases[] = {
        {"/pagination?slug=abc", "\"/pagination?slug=abc\""},
        {"/a\"b\\c", "\"/a\\\"b\\\\c\""},
        {std::string("/\x01\n\t\x7f\a\b\f\r\v", 10), "\"/\\x01\\n\\t\\x7f\\a\\b\\f\\r\\v\""},
        {"/\xC3\xA9t\xC3\xA9", "\"/\xC3\xA9t\xC3\xA9\""},       // printable non-ASCII kept
        {"/\xF0\x9F\x98\x80", "\"/\xF0\x9F\x98\x80\""},        // emoji kept
        {"/\xff\xc3", "\"/\\xff\\xc3\""},                       // invalid UTF-8
        {"/\xC2\xA0", "\"/\\u00a0\""},                          // no-break space
        {"/\xC2\x85", "\"/\\u0085\""},                          // C1 control
        {"/\xE2\x80\x8B", "\"/\\u200b\""},                      // zero-width space
        {"/\xF3\xB0\x80\x80", "\"/\\U000f0000\""},              // private use
        {std::string("/\0", 2), "\"/\\x00\""},
    };
    for (const auto& c : cases) EXPECT_EQ(goquote::Quote(c.in), c.want) << c.in;
    // Characters are counted, not bytes: C2 B5 is one, so with the s there are two. An invalid
    // byte such as FF counts as one character of its own.
    EXPECT_EQ(CharCount("\xC2\xB5s"), 2u);
    EXPECT_EQ(CharCount("a\xffz"), 3u);
}

// A bad pair is dropped and parsing goes on: in "a=%zz&b=2" the escape is invalid, so only b is
// kept and ok is false. A semicolon inside a pair is an error too, not a separator. Empty pairs
// between ampersands are skipped without an error, and a key without "=" gets an empty value.
TEST(Text, QueryRule) {
    struct { std::string raw; Values want; bool ok; } cases[] = {
        {"a=1&a=2&b", {{"a", {"1", "2"}}, {"b", {""}}}, true},
        {"&&a=1&", {{"a", {"1"}}}, true},
        {"slug=x;y&b=2", {{"b", {"2"}}}, false},
        {"a=%zz&b=2", {{"b", {"2"}}}, false},
        {"a=%4&b=%", {}, false},
        {"%zz=1", {}, false},
        {"a+b=c+d%20e", {{"a b", {"c d e"}}}, true},
        {"A=1&a=2", {{"A", {"1"}}, {"a", {"2"}}}, true},
        {"k=%41%2f%2F", {{"k", {"A//"}}}, true},
        // the digits' edges: '0' '9' 'a' 'f' 'A' 'F', and the bytes beside them
        {"k=%09%aF%Af&b=%/0&c=%:0&d=%@0&e=%G0&f=%`0&g=%g0", {{"k", {"\t\xaf\xaf"}}}, false},
        {"=v&a=b=c", {{"", {"v"}}, {"a", {"b=c"}}}, true},
        {"slug=https://x/y?offset=20&limit=20", {{"slug", {"https://x/y?offset=20"}}, {"limit", {"20"}}}, true},
        {"", {}, true},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the wanted result, so a ParseQuery that never sets the flag
        // fails the row.
        bool ok = !c.ok;
        EXPECT_EQ(ParseQuery(c.raw, &ok), c.want) << c.raw;
        EXPECT_EQ(ok, c.ok) << c.raw;
    }
    // The first value counts even when it is empty: the later 2 is not used. A missing key gives
    // the same empty text, so FirstValue alone cannot tell the two apart.
    Values v = ParseQuery("slug=&slug=2");
    EXPECT_EQ(FirstValue(v, "slug"), "");
    EXPECT_EQ(FirstValue(v, "none"), "");
}

TEST(Text, Escapes) {
    EXPECT_EQ(QueryEscape("https://api.example/v2/items?offset=20&limit=20"),
              "https%3A%2F%2Fapi.example%2Fv2%2Fitems%3Foffset%3D20%26limit%3D20");
    // In a query a space becomes a plus sign, and of the punctuation here only "~-_." stays as it
    // is. Non-ASCII text is escaped byte by byte, so é gives two escapes.
    EXPECT_EQ(QueryEscape("a b~-_.*'\xC3\xA9"), "a+b~-_.%2A%27%C3%A9");
    // A path keeps the separators "/$&+,:;=@" that QueryEscape would escape, and writes a space as
    // %20. The characters "?" and "#" must be escaped, or they would end the path when the result
    // is read as a URL.
    struct { std::string in, want; } paths[] = {
        {"/pagination", "/pagination"},
        {"/a b", "/a%20b"},
        {"/a?b#c", "/a%3Fb%23c"},
        {"/$&+,:;=@~-_.", "/$&+,:;=@~-_."},
        {"/a!b*(')%", "/a%21b%2A%28%27%29%25"},
        {"/\xC3\xA9", "/%C3%A9"},
    };
    for (const auto& c : paths) EXPECT_EQ(EscapePath(c.in), c.want) << c.in;
    // Only bytes outside ASCII change; the space and the question mark stay.
    EXPECT_EQ(HexEscapeNonASCII("/a?\xC3\xA9 b"), "/a?%C3%A9 b");
    EXPECT_EQ(CanonicalHeaderKey("x-forwarded-FOR"), "X-Forwarded-For");
    EXPECT_EQ(CanonicalHeaderKey("COOKIE"), "Cookie");
    // A space is not allowed in a header name, so the key comes back unchanged instead of as "Bad
    // Key".
    EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

TEST(Text, PathsCleanedAsGo) {
    // A ".." at the root is dropped, so "/.." is "/", but a relative path keeps what it cannot
    // resolve: "a/../.." is "..". The result ends in a slash only when it is the root.
    struct { const char* in; const char* want; } cases[] = {
        {"", "."},          {"/", "/"},         {"/x/../pagination", "/pagination"},
        {"//a//b/", "/a/b"}, {"a/../..", ".."}, {"/..", "/"},
        {"shop", "shop"},    {"./", "."},       {"/a/./b/.", "/a/b"},
        {"/shop/", "/shop"}, {"a/b/../../c", "c"},
    };
    for (const auto& c : cases) EXPECT_EQ(qvpath::Clean(c.in), c.want) << c.in;
}

// Expected texts are Go's net.IP String of the same addresses.
TEST(Text, PeerAddress) {
    // Four bytes print as IPv4, sixteen as IPv6, and a wrong length gives an empty text. The
    // double colon replaces the longest run of at least two zero groups.
    struct { std::vector<unsigned char> ip; const char* want; } cases[] = {
        {{127, 0, 0, 1}, "127.0.0.1"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "::102:304"},         // IPv4-compatible
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, "1.2.3.4"},     // IPv4-mapped
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}, "0.0.0.0"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 1, 2, 3, 4}, "::ffff:0:102:304"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, "::ffff:ffff"},
        {{0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "1:0:0:1::1"},         // the longer run
        {{0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "1::1:0:0:1"},         // the first of two
        {{0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}, "1:0:1:0:1:0:1:0"},    // single zeros stay
        {{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "0:0:1::"},
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "fe80::1"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xff, 0, 0, 0x42, 0x83, 0x29}, "2001:db8::ff00:42:8329"},
        {{1, 2, 3}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatIP(c.ip), c.want) << c.want;
}

TEST(Text, RedirectBody) {
    EXPECT_EQ(RedirectBody("/pagination?slug=abc", 301),
              "<a href=\"/pagination?slug=abc\">Moved Permanently</a>.\n\n");
    // All five characters special in HTML are escaped inside the link, the quotes as numeric
    // entities, so a location cannot end the href attribute early.
    EXPECT_EQ(RedirectBody("/p?a=1&b='<\">", 302),
              "<a href=\"/p?a=1&amp;b=&#39;&lt;&#34;&gt;\">Found</a>.\n\n");
}
