// Expected texts are Go 1.19's strings.ToLower and unicode.ToLower.
#include "unicase/case.hpp"

#include <gtest/gtest.h>

TEST(Unicase, ToLowerText) {
    struct { std::string in, want; } cases[] = {
        {"TemplateLocation", "templatelocation"},
        {"TEMPLATELOCAT\u0130ON", "templatelocation"},      // U+0130 to a plain 'i'
        {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c3"},       // no final-sigma rule
        {"\u01c5", "\u01c6"},                                // title case
        {"\u1e9e", "\u00df"},
        {"\u212a\u212b", "k\u00e5"},                         // Kelvin and Angstrom signs
        {"\u216b\u24b6", "\u217b\u24d0"},                    // Roman numeral, circled letter
        {"\U00010400", "\U00010428"},                        // four bytes
        {"\u0100\u0101\u012e", "\u0101\u0101\u012f"},        // alternate runs
        {"\u00df\u0131\u00e9", "\u00df\u0131\u00e9"},        // no lower case of their own
        {"A\xff", "a\uFFFD"},
        {"a\xff", "a\uFFFD"},
        {"ab\xe2\x82", "ab\uFFFD\uFFFD"},                    // cut short: each byte
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},              // an encoded surrogate
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unicase::ToLower(c.in), c.want) << c.in;
}

TEST(Unicase, ToLowerRune) {
    struct { char32_t in, want; } cases[] = {
        {U'A', U'a'},       {U'z', U'z'},       {U'\u00c0', U'\u00e0'}, {U'\u00d7', U'\u00d7'},
        {U'\u0178', U'\u00ff'}, {U'\u0130', U'i'}, {U'\u10a0', U'\u2d00'}, {U'\uff21', U'\uff41'},
        {U'\U0001e900', U'\U0001e922'}, {U'\U0001e922', U'\U0001e922'}, {0x10FFFF, 0x10FFFF},
    };
    for (const auto& c : cases) EXPECT_EQ(unicase::ToLower(c.in), c.want) << static_cast<unsigned>(c.in);
}

TEST(Unicase, ASCII) {
    EXPECT_EQ(unicase::ToLowerASCII("Content-TYPE \u00c9"), "content-type \u00c9");
    EXPECT_TRUE(unicase::EqualFoldASCII("HTTPS", "https"));
    EXPECT_FALSE(unicase::EqualFoldASCII("https", "http"));
    EXPECT_FALSE(unicase::EqualFoldASCII("\u00c9", "\u00e9"));
    EXPECT_EQ(unicase::LowerInitial("Connection refused"), "connection refused");
    EXPECT_EQ(unicase::LowerInitial("RPC struct is bad"), "RPC struct is bad");
    EXPECT_EQ(unicase::LowerInitial("I"), "i");
    EXPECT_EQ(unicase::LowerInitial(""), "");
}
