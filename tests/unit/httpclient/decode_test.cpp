// Undoing Content-Encodings: each coding's round trip, its faults and the cap.
#include "httpclient/decode.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

using namespace httpclient::detail;

namespace {

// zlib's own encoder: windowBits 15 + 16 for gzip, 15 for zlib, -15 for raw deflate.
std::string deflated(const std::string& in, int windowBits) {
    // The zeroed allocator fields make zlib use its own default allocation, and deflateInit2 reads
    // them, so they must be set before it runs.
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    // Asked for after deflateInit2 because the bound depends on the stream's settings. It leaves
    // room for a single Z_FINISH call to write everything.
    std::string out(deflateBound(&z, in.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string brotlied(const std::string& in) {
    size_t n = BrotliEncoderMaxCompressedSize(in.size());
    std::string out(n, '\0');
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                          reinterpret_cast<const uint8_t*>(in.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(n);
    return out;
}

std::string zstded(const std::string& in) {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
    return out;
}

// 188,890 bytes: repetitive enough to compress well, while the running number makes each entry
// differ, so a lost or repeated stretch shows in a comparison.
const std::string kText = [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "{\"name\":\"entry-" + std::to_string(i) + "\",\"moves\":[1,2,3]},";
    return s;
}();

}  // namespace

// A header lists codings in the order they were applied, so undoing them needs the reverse. Case
// and surrounding blanks don't matter, identity adds no step, and x-gzip counts as gzip. The
// vector is reused without clearing, so the later checks also show that old entries are replaced.
TEST(Decode, CodingsAreReadLastAppliedFirst) {
    std::vector<Coding> cs;
    EXPECT_TRUE(ParseCodings("gzip", cs));
    EXPECT_EQ(cs, std::vector<Coding>{Coding::Gzip});
    EXPECT_TRUE(ParseCodings(" deflate , BR,zstd", cs));
    EXPECT_EQ(cs, (std::vector<Coding>{Coding::Zstd, Coding::Brotli, Coding::Deflate}));
    EXPECT_TRUE(ParseCodings("identity, x-gzip", cs));
    EXPECT_EQ(cs, std::vector<Coding>{Coding::Gzip});
    EXPECT_TRUE(ParseCodings("", cs));
    EXPECT_TRUE(cs.empty());
    EXPECT_FALSE(ParseCodings("gzip, compress", cs));
}

TEST(Decode, EveryCodingRoundTrips) {
    // 31 is 15 + 16, the gzip wrapper. Concatenated gzip members or zstd frames decode to one
    // joined text, so decoding must carry on after the first one ends. Deflate has to take both
    // the zlib-wrapped and the raw form.
    struct Case {
        const char* name;
        Coding c;
        std::string encoded;
    } cases[] = {
        {"gzip", Coding::Gzip, deflated(kText, 31)},
        {"gzip, two members", Coding::Gzip, deflated(kText.substr(0, 1000), 31) + deflated(kText.substr(1000), 31)},
        {"zlib deflate", Coding::Deflate, deflated(kText, 15)},
        {"raw deflate", Coding::Deflate, deflated(kText, -15)},
        {"br", Coding::Brotli, brotlied(kText)},
        {"zstd", Coding::Zstd, zstded(kText)},
        {"zstd, two frames", Coding::Zstd, zstded(kText.substr(0, 1000)) + zstded(kText.substr(1000))},
    };
    for (auto& c : cases) {
        std::string out;
        // Starts as the opposite of what is expected, so the check proves that Decode sets it.
        bool over = true;
        EXPECT_EQ(Decode(c.c, c.encoded, 64 << 20, 64, out, over), "") << c.name;
        EXPECT_FALSE(over) << c.name;
        EXPECT_EQ(out, kText) << c.name;
        // The fourth argument asks for this many spare bytes of capacity behind the text.
        EXPECT_GE(out.capacity() - out.size(), 64u) << c.name;
    }
}

TEST(Decode, FaultsKeepWhatDecodedAndNameTheCause) {
    std::string gz = deflated(kText, 31);
    std::string badCrc = gz;
    // A gzip member ends in eight bytes, four of CRC-32 and then four of length, low byte first,
    // so size - 6 falls inside the CRC.
    badCrc[badCrc.size() - 6] ^= 1;
    std::string badSize = gz;  // the trailer's length, one byte short
    badSize[badSize.size() - 4] = static_cast<char>(badSize[badSize.size() - 4] - 1);
    // Bytes behind a finished member are read as the next member's header, hence the same cause as
    // for plain text. A wrong length is reported as a checksum fault, and empty input as cut
    // short.
    struct Case {
        const char* name;
        Coding c;
        std::string encoded, cause;
    } cases[] = {
        {"gzip cut short", Coding::Gzip, gz.substr(0, gz.size() / 2), "unexpected EOF"},
        {"not gzip", Coding::Gzip, "{\"plain\":true}", "gzip: invalid header"},
        {"gzip checksum", Coding::Gzip, badCrc, "gzip: invalid checksum"},
        {"gzip length in the trailer", Coding::Gzip, badSize, "gzip: invalid checksum"},
        {"gzip with bytes after its member", Coding::Gzip, gz + "trailing", "gzip: invalid header"},
        {"empty gzip", Coding::Gzip, "", "unexpected EOF"},
        {"br cut short", Coding::Brotli, brotlied(kText).substr(0, 100), "unexpected EOF"},
        {"zstd cut short", Coding::Zstd, zstded(kText).substr(0, 100), "unexpected EOF"},
        {"not zstd", Coding::Zstd, "{\"plain\":true}", "zstd: Unknown frame descriptor"},
    };
    for (auto& c : cases) {
        std::string out;
        bool over = true;
        EXPECT_EQ(Decode(c.c, c.encoded, 64 << 20, 64, out, over), c.cause) << c.name;
        EXPECT_FALSE(over) << c.name;
        EXPECT_EQ(kText.compare(0, out.size(), out), 0) << c.name << ": what decoded is a prefix";
    }
}

TEST(Decode, OutputPastTheLimitStopsAtIt) {
    std::string zeros(8 << 20, '\0');
    for (Coding c : {Coding::Gzip, Coding::Brotli, Coding::Zstd}) {
        std::string enc = c == Coding::Gzip ? deflated(zeros, 31) : c == Coding::Brotli ? brotlied(zeros) : zstded(zeros);
        std::string out;
        bool over = false;
        // Passing the limit is not a fault: the cause stays empty and only over tells the caller
        // that the text is incomplete.
        EXPECT_EQ(Decode(c, enc, 1 << 20, 64, out, over), "");
        EXPECT_TRUE(over);
        EXPECT_LE(out.size(), 1u << 20);
        EXPECT_LE(out.capacity(), (2u << 20) + 128);  // grown by doubling, never past twice the limit
        over = true;
        EXPECT_EQ(Decode(c, enc, 8 << 20, 64, out, over), "");  // exactly at the limit: whole
        EXPECT_FALSE(over);
        EXPECT_EQ(out.size(), zeros.size());
    }
}
