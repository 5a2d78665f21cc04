// How the client reads a URL before it requests it, and whom it asks for it:
// the rules of Go 1.19's net/url and net/http, which the failure lines and
// the requests must match.
//
//   ParseTarget("https://h:8443/d/../good/x")  wire "https://h:8443/d/../good/x"
//                                                (dot segments are sent as written)
//   ParseTarget("https://h/a b")               wire "https://h/a%20b"
//   ParseTarget("https://h/a%2fb c")           wire "https://h/a/b%20c"
//                                                (a path that is not validly
//                                                escaped is escaped anew)
//   ParseTarget("https://h/a\nb")              error `parse "https://h/a\nb": net/url:
//                                                invalid control character in URL`
//   ParseTarget("ftp://h/x")                   error `Get "ftp://h/x": unsupported
//                                                protocol scheme "ftp"`
//
//   ResolveLocation("https://h/a/b", "../c")   "https://h/c"   (RFC 3986 resolution)
//
//   NoProxyMatches("api.test:8443", "sub.api.test", "8443") -> true
//   NoProxyMatches("api.test:443",  "api.test",     "443")  -> true
//   NoProxyMatches(".api.test",     "api.test",     "443")  -> false
//
// Internal to the client (namespace detail).
// Errors: Go's failure text, in Target::error for ParseTarget and in the
// `error` out-parameter of ResolveLocation (whose result is the URL).
//
// Every URL in an error text is quoted as Go's %q quotes it, so a line feed
// or an escape sequence inside an API-supplied URL cannot reach the log raw.
#pragma once

#include <string>
#include <string_view>

namespace httpclient::detail {

struct Target {
    std::string error;   // the whole failure text when the URL cannot be requested
    std::string wire;    // the URL as it is handed to libcurl (fragment dropped)
    std::string scheme;  // lower case: "http" or "https"
    std::string host;    // without brackets, lower case
    std::string port;    // explicit, else the scheme's default
};

// Reads an absolute URL to request.
Target ParseTarget(std::string_view url);

// Resolves a Location value against the URL that answered with it; on a
// fault returns "" and sets `error` to Go's parse text for `location`.
std::string ResolveLocation(std::string_view base, std::string_view location, std::string& error);

// `Get "URL": cause`, the URL quoted.
std::string GetError(std::string_view url, std::string_view cause);

// Whether the comma-separated NO_PROXY list exempts host:port from proxying.
bool NoProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

// The proxy for a request to t from the environment (HTTPS_PROXY or
// https_proxy for https, HTTP_PROXY or http_proxy for http; NO_PROXY or
// no_proxy), "" for none. localhost and loopback addresses are never proxied.
std::string ProxyFor(const Target& t);

}  // namespace httpclient::detail
