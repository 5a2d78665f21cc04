// Content-coding negotiation, If-None-Match matching and the compressed forms.
#include "web/encoding.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <optional>
#include <string>

using web::Coding;

namespace {

// The caller passes at least the decoded length as size, because libdeflate writes into a buffer
// of fixed length and reports an error rather than growing it. A size of 0 serves for the gzip
// form of an empty text.
std::string gunzip(const std::string& in, std::size_t size) {
    std::string out(size, '\0');
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::size_t n = 0;
    auto r = libdeflate_gzip_decompress(d, in.data(), in.size(), out.data(), out.size(), &n);
    libdeflate_free_decompressor(d);
    EXPECT_EQ(r, LIBDEFLATE_SUCCESS);
    // n is the number of bytes really written, so a result shorter than size compares as shorter
    // instead of carrying trailing NULs.
    out.resize(n);
    return out;
}

std::string unbrotli(const std::string& in, std::size_t size) {
    std::string out(size, '\0');
    // Unlike the counter in gunzip, n goes in as the capacity of out and comes back as the decoded
    // length, so it must start at out.size().
    std::size_t n = out.size();
    EXPECT_EQ(BrotliDecoderDecompress(in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &n,
                                      reinterpret_cast<std::uint8_t*>(out.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    out.resize(n);
    return out;
}

}  // namespace

TEST(Encoding, ChoosesByAcceptEncoding) {
    // The same header is tried against two offers, since the best coding depends on what the
    // server has: "gzip, deflate, br" gives Brotli from the first list and gzip from the second.
    const Coding all[] = {Coding::Brotli, Coding::Gzip, Coding::Identity};
    const Coding no_br[] = {Coding::Gzip, Coding::Identity};
    using Want = std::optional<Coding>;
    // A missing field (nullopt) differs from an empty one, and a wanted nullopt means that no
    // offered coding is acceptable. With "br, *;q=0" the full list gives Brotli; without Brotli
    // nothing is left, as the wildcard rules out both gzip and identity.
    struct Case {
        std::optional<std::string> accept;
        Want all, no_br;
    } cases[] = {
        {std::nullopt, Coding::Identity, Coding::Identity},  // no field: identity is safe
        {"", Coding::Identity, Coding::Identity},            // empty: no coding wanted
        {" , ", Coding::Identity, Coding::Identity},
        {"gzip, deflate, br", Coding::Brotli, Coding::Gzip},  // what browsers send
        {"gzip", Coding::Gzip, Coding::Gzip},
        {"GZip;Q=1", Coding::Gzip, Coding::Gzip},
        {"x-gzip", Coding::Gzip, Coding::Gzip},
        {"br;q=0.8, gzip", Coding::Gzip, Coding::Gzip},
        {"br;q=0.8, gzip;q=0.5", Coding::Brotli, Coding::Gzip},
        {"gzip;q=0.5", Coding::Gzip, Coding::Gzip},  // unlisted identity ranks below listed codings
        {"gzip;q=0", Coding::Identity, Coding::Identity},
        {"deflate", Coding::Identity, Coding::Identity},
        {"*", Coding::Brotli, Coding::Gzip},
        {"*;q=0.5, gzip;q=0", Coding::Brotli, Coding::Identity},
        {"identity;q=0.5, gzip;q=0.4", Coding::Identity, Coding::Identity},
        {"br;q=0, gzip;q=0, identity", Coding::Identity, Coding::Identity},
        {"identity;q=0", std::nullopt, std::nullopt},
        {"*;q=0", std::nullopt, std::nullopt},
        {"identity;q=0, *;q=0", std::nullopt, std::nullopt},
        {"*;q=0, identity", Coding::Identity, Coding::Identity},
        {"br, *;q=0", Coding::Brotli, std::nullopt},
        {"gzip;q=0.001, identity;q=0", Coding::Gzip, Coding::Gzip},
        {"gzip;q=2", Coding::Identity, Coding::Identity},       // bad weight: the element is ignored
        {"gzip;q=0.1234", Coding::Identity, Coding::Identity},
        {"gzip;q=1.5, br", Coding::Brotli, Coding::Identity},
        {"gzip ; q=0.9 ; level=1, br ; q=0.8", Coding::Gzip, Coding::Gzip},
        {"gzip;q=0, gzip", Coding::Identity, Coding::Identity},  // the first listing counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accept ? "\"" + *c.accept + "\"" : "(absent)");
        std::optional<std::string_view> a;
        // a only views the string held in c.accept, which lives in the table through both calls.
        if (c.accept) a = *c.accept;
        EXPECT_EQ(web::ChooseCoding(a, all), c.all);
        EXPECT_EQ(web::ChooseCoding(a, no_br), c.no_br);
    }
}

TEST(Encoding, IfNoneMatch) {
    // The quotes belong to the tag, so the bare 0123-gzip in a field is no match.
    const std::string tag = "\"0123-gzip\"";
    struct Case {
        std::string field;
        bool hit;
    } cases[] = {
        {"\"0123-gzip\"", true},   {"W/\"0123-gzip\"", true},   {"*", true},
        {" \"x\" ,\"0123-gzip\"", true}, {"\"x\", W/\"0123-gzip\" ", true},
        {"\"0123\"", false},        {"0123-gzip", false},          {"\"0123-gzip", false},
        {"\"x\" \"0123-gzip\"", false}, {"", false},              {"W/", false},
    };
    for (const Case& c : cases) EXPECT_EQ(web::NoneMatchHit(c.field, tag), c.hit) << c.field;
}

TEST(Encoding, FormsDecodeToTheSameBytesAndTagsDiffer) {
    std::string page;
    // Two thousand nearly equal lines compress well enough for the size bounds below to hold with
    // room to spare.
    for (int i = 0; i < 2000; ++i) page += "<li class=\"card\">pokemon " + std::to_string(i) + "</li>\n";
    std::string gz = web::Gzip(page, 12), fast = web::Gzip(page, 1), br = web::Brotli(page, 11);
    EXPECT_LT(gz.size(), page.size() / 4);
    EXPECT_LT(br.size(), gz.size());
    EXPECT_EQ(gunzip(gz, page.size()), page);
    EXPECT_EQ(gunzip(fast, page.size()), page);
    EXPECT_EQ(unbrotli(br, page.size()), page);
    // An empty text still becomes a complete gzip stream, which must decode into a buffer of no
    // bytes.
    EXPECT_EQ(gunzip(web::Gzip("", 6), 0), "");

    std::string t = web::EntityTag(page, Coding::Identity);
    // Two quotes around 16 characters make 18.
    EXPECT_EQ(t.size(), 18u);
    EXPECT_EQ(t.front(), '"');
    EXPECT_EQ(t, web::EntityTag(page, Coding::Identity));
    EXPECT_NE(t, web::EntityTag(page + " ", Coding::Identity));
    // The first 17 characters are the opening quote and the 16 after it; dropping the closing
    // quote lets the suffix stand inside the quotes, so the tags of all forms share one stem.
    EXPECT_EQ(web::EntityTag(page, Coding::Gzip), t.substr(0, 17) + "-gzip\"");
    EXPECT_EQ(web::EntityTag(page, Coding::Brotli), t.substr(0, 17) + "-br\"");
}
