#include "httpclient/decode.hpp"

#include <brotli/decode.h>
#include <libdeflate.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "unicase/case.hpp"

namespace httpclient::detail {
namespace {

// The decoded bytes, grown in steps: `used` of them are written, and the
// step never takes the string past limit + 1 bytes (one byte past the limit
// is how an over-long output shows).
class Output {
public:
    // The first step is `hint` bytes, with `slack` more reserved, so that an
    // output of the announced size is never moved to add them.
    Output(std::string& s, size_t limit, size_t hint, size_t slack) : s_(s), limit_(limit) {
        const size_t first = std::min(std::max<size_t>(hint, 16 << 10), limit_ + 1);
        s_.clear();
        s_.reserve(first + slack);
        s_.resize(first);
    }

    // Room to write at least one byte, or nullptr when the limit is passed.
    char* Room(size_t& avail) {
        if (used_ > limit_) return nullptr;
        if (used_ == s_.size()) s_.resize(std::min(s_.size() * 2, limit_ + 1));
        avail = s_.size() - used_;
        return s_.data() + used_;
    }
    void Wrote(size_t n) { used_ += n; }
    bool Over() const { return used_ > limit_; }

    // The string cut to what was written, with `slack` spare bytes after it.
    void Finish(size_t slack) {
        s_.resize(std::min(used_, limit_));
        if (s_.capacity() < s_.size() + slack) s_.reserve(s_.size() + slack);
    }

private:
    std::string& s_;
    size_t limit_;
    size_t used_ = 0;
};

// How large a body will be when it has decoded: what the format announces,
// trusted no further than deflate's best ratio (about 1032 to 1).
size_t SizeHint(Coding c, std::string_view in) {
    size_t most = in.size() * 1032;
    size_t said = in.size() * 4;
    if (c == Coding::Gzip && in.size() >= 18) {
        const auto* p = reinterpret_cast<const unsigned char*>(in.data() + in.size() - 4);
        said = size_t(p[0]) | size_t(p[1]) << 8 | size_t(p[2]) << 16 | size_t(p[3]) << 24;  // size mod 2^32
    } else if (c == Coding::Zstd) {
        unsigned long long n = ZSTD_getFrameContentSize(in.data(), in.size());
        if (n != ZSTD_CONTENTSIZE_UNKNOWN && n != ZSTD_CONTENTSIZE_ERROR) said = static_cast<size_t>(n);
    }
    return std::min(said, most);
}

// The decoded size a gzip body announces in its trailer (of its last
// member, modulo 2^32), when it is believable: within deflate's best ratio
// and the limit. 0 when not.
size_t GzipAnnounced(std::string_view in, size_t limit) {
    if (in.size() < 18) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data() + in.size() - 4);
    const size_t said = size_t(p[0]) | size_t(p[1]) << 8 | size_t(p[2]) << 16 | size_t(p[3]) << 24;
    return said <= limit && said <= in.size() * 1032 ? said : 0;
}

// A gzip body of one member, decoded in one call into exactly the size it
// announces (libdeflate: about twice zlib's speed, and its CRC-32 several
// times). Measured on the mirror, builds with and without it alternating in
// one run: the server's CPU per "/pagination" page 6.8 and 6.4 ms against
// 11.0 and 10.9 ms, 64 clients 627 and 605 pages/s against 365 and 375
// (1 client 253 and 394 against 246 and 265). False, with `out` left to be overwritten, for anything else: more
// than one member, bytes after it, a size that was not the true one, any
// fault. The streaming reader then decodes it again, giving what decoded
// before a fault and the fault's words.
bool InflateWhole(std::string_view in, size_t limit, size_t slack, std::string& out) {
    const size_t said = GzipAnnounced(in, limit);
    if (said == 0) return false;
    struct Free {
        void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    thread_local std::unique_ptr<libdeflate_decompressor, Free> d(libdeflate_alloc_decompressor());
    if (!d) return false;
    out.clear();
    out.reserve(said + slack);
    out.resize(said);
    size_t used = 0, made = 0;
    const libdeflate_result rc =
        libdeflate_gzip_decompress_ex(d.get(), in.data(), in.size(), out.data(), said, &used, &made);
    return rc == LIBDEFLATE_SUCCESS && used == in.size() && made == said;
}

// gzip (RFC 1952, one member after another) or zlib-wrapped deflate
// (RFC 1950; a raw deflate stream is taken too, as servers send both).
std::string InflateAll(bool gzip, std::string_view in, Output& out) {
    z_stream z{};
    bool raw = false;
    if (inflateInit2(&z, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) return "flate: out of memory";
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::string err;
    for (;;) {
        size_t avail = 0;
        char* at = out.Room(avail);
        if (!at) break;
        avail = std::min<size_t>(avail, 1 << 20);
        z.next_out = reinterpret_cast<Bytef*>(at);
        z.avail_out = static_cast<uInt>(avail);
        int rc = inflate(&z, Z_NO_FLUSH);
        out.Wrote(avail - z.avail_out);
        if (rc == Z_STREAM_END) {
            if (z.avail_in == 0) break;
            if (!gzip) break;  // bytes after a zlib stream are not read
            inflateReset(&z);  // the next gzip member
            continue;
        }
        if (rc == Z_DATA_ERROR && !gzip && !raw && z.total_out == 0) {
            // Not zlib-wrapped: read it again as a bare deflate stream.
            raw = true;
            inflateEnd(&z);
            if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return "flate: out of memory";
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
            z.avail_in = static_cast<uInt>(in.size());
            continue;
        }
        if (rc == Z_DATA_ERROR) {
            std::string_view msg = z.msg ? z.msg : "";
            if (msg == "incorrect header check" || msg == "unknown compression method")
                err = gzip ? "gzip: invalid header" : "zlib: invalid header";
            else if (msg == "incorrect data check" || msg == "incorrect length check")
                err = gzip ? "gzip: invalid checksum" : "zlib: invalid checksum";
            else
                err = "flate: corrupt input before offset " + std::to_string(z.total_in);
            break;
        }
        if (rc == Z_BUF_ERROR && z.avail_in == 0) {
            err = "unexpected EOF";
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            err = "flate: out of memory";
            break;
        }
        if (z.avail_in == 0 && z.avail_out != 0) {
            err = "unexpected EOF";  // all input taken, the stream not ended
            break;
        }
    }
    inflateEnd(&z);
    return err;
}

std::string Unbrotli(std::string_view in, Output& out) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return "brotli: out of memory";
    const auto* next = reinterpret_cast<const uint8_t*>(in.data());
    size_t left = in.size();
    std::string err;
    for (;;) {
        size_t avail = 0;
        char* at = out.Room(avail);
        if (!at) break;
        size_t room = avail;
        auto* o = reinterpret_cast<uint8_t*>(at);
        BrotliDecoderResult rc = BrotliDecoderDecompressStream(st, &left, &next, &room, &o, nullptr);
        out.Wrote(avail - room);
        if (rc == BROTLI_DECODER_RESULT_SUCCESS) break;
        if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
            err = "unexpected EOF";
            break;
        }
        if (rc == BROTLI_DECODER_RESULT_ERROR) {
            err = std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st));
            break;
        }
    }
    BrotliDecoderDestroyInstance(st);
    return err;
}

std::string Unzstd(std::string_view in, Output& out) {
    ZSTD_DStream* st = ZSTD_createDStream();
    if (!st) return "zstd: out of memory";
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    std::string err;
    size_t last = 1;  // 0 once a frame has ended
    for (;;) {
        if (ib.pos == ib.size && last == 0) break;
        size_t avail = 0;
        char* at = out.Room(avail);
        if (!at) break;
        ZSTD_outBuffer ob{at, avail, 0};
        last = ZSTD_decompressStream(st, &ob, &ib);
        out.Wrote(ob.pos);
        if (ZSTD_isError(last)) {
            err = std::string("zstd: ") + ZSTD_getErrorName(last);
            break;
        }
        if (ib.pos == ib.size && last != 0 && ob.pos < ob.size) {
            err = "unexpected EOF";
            break;
        }
    }
    ZSTD_freeDStream(st);
    return err;
}

}  // namespace

bool ParseCodings(std::string_view value, std::vector<Coding>& out) {
    out.clear();
    while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view c = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
        while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
        if (c.empty() || unicase::EqualFoldASCII(c, "identity")) continue;
        if (unicase::EqualFoldASCII(c, "gzip") || unicase::EqualFoldASCII(c, "x-gzip")) out.push_back(Coding::Gzip);
        else if (unicase::EqualFoldASCII(c, "deflate")) out.push_back(Coding::Deflate);
        else if (unicase::EqualFoldASCII(c, "br")) out.push_back(Coding::Brotli);
        else if (unicase::EqualFoldASCII(c, "zstd")) out.push_back(Coding::Zstd);
        else return false;
    }
    std::reverse(out.begin(), out.end());
    return true;
}

std::string Decode(Coding c, std::string_view in, size_t limit, size_t slack, std::string& out, bool& over) {
    over = false;
    if (c == Coding::Gzip && InflateWhole(in, limit, slack, out)) return "";
    Output o(out, limit, SizeHint(c, in), slack);
    std::string err;
    switch (c) {
    case Coding::Gzip:
        err = InflateAll(true, in, o);
        break;
    case Coding::Deflate:
        err = InflateAll(false, in, o);
        break;
    case Coding::Brotli:
        err = Unbrotli(in, o);
        break;
    case Coding::Zstd:
        err = Unzstd(in, o);
        break;
    }
    over = o.Over();
    o.Finish(slack);
    return over ? "" : err;
}

}  // namespace httpclient::detail
