/*
 * Picks the content coding for a response from the client's weights, compresses bodies, and builds
 * and matches entity tags. ParseAccept reduces the field to one weight per known name, in
 * thousandths, and ChooseCoding scans the server's offers against those weights. AllValues
 * supplies the joined field text both for that and for NoneMatchHit, which compares whole quoted
 * tags of the kind EntityTag makes. Gzip and GzipInto share one compression step and differ in who
 * owns the compressor; GzipInto's compressors are the only state kept between calls.
 */
#include "web/encoding.hpp"

#include "unicase/case.hpp"

#include <brotli/encode.h>
#include <libdeflate.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace web {

namespace {

constexpr std::string_view kOWS = " \t";

std::string_view Trim(std::string_view s) {
    auto b = s.find_first_not_of(kOWS);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(kOWS);
    // For " br\t" b is 1 and e is 2, so two characters are kept; the result views the caller's
    // bytes.
    return s.substr(b, e - b + 1);
}

// A qvalue in thousandths: "0", "0.5", "1", "1.000"; -1 when malformed.
int ParseQValue(std::string_view v) {
    if (v.empty() || (v[0] != '0' && v[0] != '1')) return -1;
    int whole = v[0] - '0';
    if (v.size() == 1) return whole * 1000;
    // Five characters leave room for at most three decimals, so scale runs 100, 10, 1 and no digit
    // is weighted by zero.
    if (v[1] != '.' || v.size() > 5) return -1;
    int frac = 0, scale = 100;
    for (char ch : v.substr(2)) {
        if (ch < '0' || ch > '9') return -1;
        // "0.25" adds 2 * 100 and 5 * 10, giving 250.
        frac += (ch - '0') * scale;
        scale /= 10;
    }
    // Rejects "1.001", which would exceed the maximum of 1000.
    if (whole == 1 && frac != 0) return -1;
    return whole * 1000 + frac;
}

// What one Accept-Encoding field says about the names it lists.
struct Weights {
    // Zero can't stand for "not listed", because it means the client refused the coding.
    int identity = -1, gzip = -1, brotli = -1, star = -1;  // -1: not listed
};

Weights ParseAccept(std::string_view field) {
    Weights w;
    while (!field.empty()) {
        auto comma = field.find(',');
        std::string_view element = Trim(field.substr(0, comma));
        field = comma == std::string_view::npos ? std::string_view{} : field.substr(comma + 1);
        if (element.empty()) continue;
        auto semi = element.find(';');
        std::string_view name = Trim(element.substr(0, semi));
        int q = 1000;
        bool valid = !name.empty();
        while (valid && semi != std::string_view::npos) {
            // semi indexes into the current element, so the element is cut before the next search;
            // with no further semicolon, the rest is the last parameter.
            element = element.substr(semi + 1);
            semi = element.find(';');
            std::string_view param = Trim(element.substr(0, semi));
            auto eq = param.find('=');
            if (eq == std::string_view::npos) continue;  // a bare parameter says nothing of weight
            if (unicase::EqualFoldASCII(Trim(param.substr(0, eq)), "q")) {
                q = ParseQValue(Trim(param.substr(eq + 1)));
                valid = q >= 0;
            }
        }
        if (!valid) continue;
        int* slot = nullptr;
        if (unicase::EqualFoldASCII(name, "identity")) slot = &w.identity;
        else if (unicase::EqualFoldASCII(name, "gzip") || unicase::EqualFoldASCII(name, "x-gzip")) slot = &w.gzip;
        else if (unicase::EqualFoldASCII(name, "br")) slot = &w.brotli;
        else if (name == "*") slot = &w.star;
        // A stored 0 is already a listing, so "gzip;q=0, gzip" stays refused. An element dropped
        // as invalid fills no slot, and a later valid one still can.
        if (slot && *slot < 0) *slot = q;  // the first listing of a name counts
    }
    return w;
}

}  // namespace

std::string_view CodingName(Coding c) {
    switch (c) {
        case Coding::Gzip: return "gzip";
        case Coding::Brotli: return "br";
        case Coding::Identity: break;
    }
    return "identity";
}

std::optional<Coding> ChooseCoding(std::optional<std::string_view> accept, std::span<const Coding> offered) {
    auto has_identity = [&] {
        for (Coding c : offered)
            if (c == Coding::Identity) return true;
        return false;
    };
    // No field: any coding is acceptable, and identity is what every client
    // reads. An empty field: only identity.
    if (!accept || Trim(*accept).empty()) {
        if (has_identity()) return Coding::Identity;
        // A blank field without identity on offer accepts nothing, while an absent field takes the
        // server's first choice.
        return accept ? std::nullopt : std::optional<Coding>(offered.empty() ? Coding::Identity : offered[0]);
    }
    Weights w = ParseAccept(*accept);
    std::optional<Coding> best;
    int best_q = 0;
    for (Coding c : offered) {
        int listed = c == Coding::Identity ? w.identity : c == Coding::Gzip ? w.gzip : w.brotli;
        int q = listed >= 0 ? listed : w.star;
        // Identity stays acceptable when neither it nor "*" is listed; it
        // then ranks below every coding the client did list.
        if (q < 0) q = c == Coding::Identity ? 1 : 0;
        // Starting from 0, the strict comparison shuts out refused codings and keeps the earlier
        // offer on a tie. For "gzip;q=0.5" against br, gzip, identity the weights are 0, 500 and
        // 1, so gzip wins.
        if (q > best_q) {
            best = c;
            best_q = q;
        }
    }
    return best;
}

bool NoneMatchHit(std::string_view field, std::string_view etag) {
    field = Trim(field);
    if (field == "*") return true;
    std::string_view want = etag;
    if (want.size() < 2) return false;
    while (!field.empty()) {
        field = Trim(field);
        if (!field.empty() && field[0] == ',') {
            field.remove_prefix(1);
            continue;
        }
        if (field.empty()) break;
        // Dropping the weak prefix before comparing makes W/"a" equal to "a".
        if (field.substr(0, 2) == "W/") field.remove_prefix(2);
        if (field.empty() || field[0] != '"') return false;
        // The search starts past the opening quote and runs to the closing one, so a comma inside
        // a tag does not split it.
        auto close = field.find('"', 1);
        if (close == std::string_view::npos) return false;
        if (field.substr(0, close + 1) == want) return true;
        field.remove_prefix(close + 1);
        field = Trim(field);
        if (!field.empty() && field[0] != ',') return false;
    }
    return false;
}

std::optional<std::string> AllValues(const httpserver::Request& req, std::string_view name) {
    std::optional<std::string> out;
    for (const httpserver::Field& f : req.fields()) {
        if (!unicase::EqualFoldASCII(f.name, name)) continue;
        // An empty string is created even for an empty value, because ChooseCoding treats an empty
        // field differently from an absent one.
        if (!out) out.emplace();
        else out->append(", ");
        out->append(f.value);
    }
    return out;
}

namespace {

using Compressor = std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)>;

Compressor NewCompressor(int level) {
    if (level < 0 || level > 12) throw std::runtime_error("web: no gzip level " + std::to_string(level));
    Compressor c(libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
    if (!c) throw std::runtime_error("web: no gzip compressor at level " + std::to_string(level));
    return c;
}

void GzipWith(libdeflate_compressor* c, std::string_view in, std::string& out) {
    // The buffer is sized for the worst case, then cut to the bytes written. `in` must not view
    // `out`, since this resize can move or overwrite what is about to be read.
    out.resize(libdeflate_gzip_compress_bound(c, in.size()));
    std::size_t n = libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size());
    if (n == 0) throw std::runtime_error("web: gzip compression failed");
    out.resize(n);
}

}  // namespace

void GzipInto(std::string_view in, int level, std::string& out) {
    // One set per thread, because a libdeflate compressor can't serve two threads at once.
    thread_local std::vector<Compressor> by_level;
    // Checked before the level becomes an index: a negative one would convert to a huge offset.
    if (level < 0 || level > 12) throw std::runtime_error("web: no gzip level " + std::to_string(level));
    if (by_level.empty())
        for (int i = 0; i <= 12; ++i) by_level.emplace_back(nullptr, &libdeflate_free_compressor);
    Compressor& c = by_level[static_cast<std::size_t>(level)];
    // Made on first use of the level; if that throws, the slot stays null and the next call tries
    // again.
    if (!c) c = NewCompressor(level);
    GzipWith(c.get(), in, out);
}

std::string Gzip(std::string_view in, int level) {
    // A compressor of its own, freed at once: the best levels hold megabytes
    // of working memory, not worth keeping for a rare use.
    Compressor c = NewCompressor(level);
    std::string out;
    GzipWith(c.get(), in, out);
    return out;
}

std::string Brotli(std::string_view in, int quality) {
    // n carries the buffer's capacity into the encoder and the compressed length out of it.
    std::size_t n = BrotliEncoderMaxCompressedSize(in.size());
    if (n == 0) n = in.size() + 1024;  // the bound overflows only for absurd sizes
    std::string out(n, '\0');
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                               reinterpret_cast<const std::uint8_t*>(in.data()), &n,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("web: brotli compression failed");
    out.resize(n);
    return out;
}

std::string EntityTag(std::string_view bytes, Coding c) {
    // FNV-1a over the bytes: a tag changes whenever the page does.
    std::uint64_t h = 0xcbf29ce484222325ull;
    // Taking bytes as unsigned keeps those from 0x80 up from sign-extending into the high bits of
    // the hash.
    for (unsigned char ch : bytes) {
        h ^= ch;
        h *= 0x100000001b3ull;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string tag = "\"";
    // Highest four bits first, leading zeros kept, so there are 16 digits; empty input gives
    // "cbf29ce484222325", the starting value.
    for (int shift = 60; shift >= 0; shift -= 4) tag.push_back(hex[(h >> shift) & 0xf]);
    if (c != Coding::Identity) {
        tag.push_back('-');
        tag.append(CodingName(c));
    }
    tag.push_back('"');
    return tag;
}

}  // namespace web
