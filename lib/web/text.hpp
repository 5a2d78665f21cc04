// web/text.hpp: the text rules of the web engine, usable on their own.
//
//   FormatDuration(1'500'000)          -> "1.5ms"   (Go's duration form)
//   ParseQuery("a=1&b=%zz&a=2", &ok)   -> {a: [1, 2]}, ok == false
//   QueryEscape("a b/c")               -> "a+b%2Fc"
//   EscapePath("/a b?")                -> "/a%20b%3F"
//   FormatIP(bytes of ::1.2.3.4)       -> "::102:304"  (Go's net.IP String)
//   RedirectBody("/a?b&c", 302)        -> "<a href=\"/a?b&amp;c\">Found</a>.\n\n"
//
// Errors: a bad escape gives false (ParseQuery: *ok false, the piece
// skipped); nothing throws.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// A parsed query or form: key -> values in the order they came.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// The first value of key, or "" when the key is absent.
std::string_view FirstValue(const Values& v, std::string_view key);

// A duration in nanoseconds in Go's form: "0s", "850ns", "1.5µs", "1.5ms",
// "2.25s", "1m15s", "1h0m3.5s"; negative durations get a leading "-".
std::string FormatDuration(std::int64_t ns);

// The access log's latency: FormatDuration, cut to whole seconds above one
// minute (75.4 s -> "1m15s").
std::string FormatLatency(std::int64_t ns);

// Number of characters (UTF-8 code points; an invalid byte counts as one).
std::size_t CharCount(std::string_view s);

// Splits a raw query at '&'. Empty pieces are skipped; a piece holding ';'
// or a bad '%' escape is malformed and skipped (*ok is then false). A piece
// is split at its first '=', '+' decodes to a space, "%XX" to its byte.
Values ParseQuery(std::string_view raw, bool* ok = nullptr);

// Decodes one query component ('+' is a space); false on a bad escape.
bool QueryUnescape(std::string_view s, std::string& out);

// Decodes percent escapes of a path ('+' stays); false on a bad escape.
bool PathUnescape(std::string_view s, std::string& out);

// Escapes a query component: A-Z a-z 0-9 - _ . ~ kept, space -> '+',
// every other byte -> %XX (upper-case hex).
std::string QueryEscape(std::string_view s);

// Escapes a path: unreserved characters and $ & + , / : ; = @ kept, every
// other byte -> %XX.
std::string EscapePath(std::string_view s);

// An IP address of 4 or 16 bytes as Go's net.IP String writes it: IPv4 and
// IPv4-mapped IPv6 (::ffff:a.b.c.d) in dotted decimal; any other IPv6 as
// lower-case hex groups without leading zeros, the first longest run of two or
// more zero groups written "::" (so "::1.2.3.4" is "::102:304"). Any other
// length gives "".
std::string FormatIP(std::span<const unsigned char> ip);

// & < > " ' written as &amp; &lt; &gt; &#34; &#39;.
std::string HtmlEscape(std::string_view s);

// The reason phrase of a status ("Found" for 302), or "" when unknown.
std::string_view StatusText(int status);

// The body of a redirect answer to GET:
// <a href="ESCAPED">REASON</a>. followed by two line ends.
std::string RedirectBody(std::string_view location, int status);

// Bytes 0x80 and above written as %XX (what a Location header carries).
std::string HexEscapeNonASCII(std::string_view s);

// A header name in canonical form ("x-forwarded-for" -> "X-Forwarded-For");
// names holding characters outside a token are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace web
