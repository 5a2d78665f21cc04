// Undoing an answer's Content-Encoding, under a cap on the decoded size.
// Internal to the client (namespace detail).
// Errors: Decode returns the cause as text, "" on success; ParseCodings is
// a yes-or-no test of the header value.
//
//   std::vector<Coding> cs;
//   ParseCodings("gzip", cs)            true, cs = {Gzip}
//   ParseCodings("deflate, br", cs)     true, cs = {Brotli, Deflate} (last applied first)
//   ParseCodings("identity", cs)        true, cs = {}
//   ParseCodings("compress", cs)        false: the body is left as it came
//
//   std::string out;
//   std::string err = Decode(Coding::Gzip, raw, 64 << 20, out, over);
//
// Decoding runs in bounded steps into `out`, so a small body that decodes
// to gigabytes stops at the cap having held no more than the cap.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace httpclient::detail {

enum class Coding { Gzip, Deflate, Brotli, Zstd };

// The codings of a Content-Encoding value, in the order to undo them; false
// when one is none of ours (then nothing is undone).
bool ParseCodings(std::string_view value, std::vector<Coding>& out);

// Decodes `in` by `c` into `out` (replacing it, with `slack` spare bytes of
// capacity after it). Returns "" when the whole input decoded, else the
// cause ("unexpected EOF" for a stream cut short, "gzip: invalid header",
// ...), with `out` holding what decoded before it. `over` is set, and the
// decoding stopped, when the output would pass `limit` bytes.
std::string Decode(Coding c, std::string_view in, size_t limit, size_t slack, std::string& out, bool& over);

}  // namespace httpclient::detail
