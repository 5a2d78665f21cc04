/*
 * Turns URL text into what a GET needs: the URL to put on the wire, the host and port to reach,
 * and the proxy to go through. One splitter cuts a reference into pieces for both the request
 * parser and the redirect resolver, so both fail with the same causes. The resolver returns an
 * absolute URL whose path is not yet escaped; escaping belongs to the request parser. The proxy
 * choice takes a target that parsed without error and relies on its lower-case host, free of
 * brackets, and its filled-in port. Nothing is kept between calls, but the proxy variables are
 * read from the environment each time.
 */
#include "httpclient/target.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "goquote/quote.hpp"
#include "unicase/case.hpp"

namespace httpclient::detail {
namespace {

// OR-ing 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. Bytes from 0x80 up stay above
// 'z', so the test is ASCII only and independent of the locale.
bool IsAlpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

std::string ParseError(std::string_view url, std::string_view cause) {
    return "parse " + goquote::Quote(url) + ": " + std::string(cause);
}

// The pieces of a URL reference; the fragment is dropped.
struct Parts {
    std::string scheme;  // lower case; empty for a relative reference
    bool hasAuthority = false;
    // Views into the string given to Split, which must outlive the Parts.
    std::string_view authority, path, query;
    // Tells "/a?" from "/a": both have an empty query, but the first keeps its '?' when the URL is
    // put together again.
    bool hasQuery = false;
};

// The cause when a '%' of `s` does not start a two-digit hex escape.
std::string BadEscape(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        if (i + 2 >= s.size() || goquote::HexDigitValue(s[i + 1]) < 0 || goquote::HexDigitValue(s[i + 2]) < 0)
            return "invalid URL escape " + goquote::Quote(s.substr(i, 3));
    }
    return "";
}

// Splits `s`; returns the cause when it cannot be read (without "parse").
// The fragment is never sent: any byte may stand in it, but its escapes
// must be well-formed, as Go reads it.
std::string Split(std::string_view s, Parts& p) {
    std::string_view fragment;
    // The fragment goes first, so that a '?' or a control byte inside it is not taken for part of
    // the URL proper.
    if (auto hash = s.find('#'); hash != std::string_view::npos) {
        fragment = s.substr(hash + 1);
        s = s.substr(0, hash);
    }
    // This also covers the query, which is copied to the wire with only its blanks changed.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return "net/url: invalid control character in URL";
    // A scheme: a letter, then letters, digits, '+', '-' or '.', up to ':'.
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = s[i];
        if (IsAlpha(c)) continue;
        if ((IsDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
        if (c == ':') {
            if (i == 0) return "missing protocol scheme";
            p.scheme = unicase::ToLowerASCII(s.substr(0, i));
            s = s.substr(i + 1);
        }
        // Reached after a scheme's ':' and at the first byte no scheme can hold. In "a/b:c" the
        // '/' ends the search, so the later colon makes no scheme.
        break;
    }
    if (auto q = s.find('?'); q != std::string_view::npos) {
        p.hasQuery = true;
        p.query = s.substr(q + 1);
        s = s.substr(0, q);
    }
    if (s.starts_with("//")) {
        s = s.substr(2);
        size_t slash = s.find('/');
        p.hasAuthority = true;
        p.authority = s.substr(0, slash);
        p.path = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
    } else {
        if (p.scheme.empty()) {
            size_t colon = s.find(':');
            // With no '/' at all, find gives npos, which is larger than any colon's position, so
            // "a_b:c" is refused while "./a_b:c" is a path.
            if (colon != std::string_view::npos && colon < s.find('/'))
                return "first path segment in URL cannot contain colon";
        }
        p.path = s;
    }
    // Query escapes are not checked. WirePath relies on the path check: it reads two hex digits
    // after each '%'.
    if (std::string e = BadEscape(p.path); !e.empty()) return e;
    return BadEscape(fragment);
}

// Bytes a path may hold as they are (RFC 3986 pchar and '/').
bool PathByteAsIs(unsigned char c) {
    return IsAlpha(c) || IsDigit(c) || std::strchr("-_.~$&+,/:;=@!'()*[]", c) != nullptr;
}

// The path as sent: unchanged when it is validly escaped, else its bytes
// escaped anew (unreserved characters and "$&+,/:;=@" stay as they are).
std::string WirePath(std::string_view path) {
    // Only bytes are tested here, as Split has already checked the escapes. One byte outside the
    // set, such as a blank or any byte from 0x80 up, has the whole path escaped anew.
    bool valid = true;
    for (unsigned char c : path)
        if (c != '%' && !PathByteAsIs(c)) valid = false;
    if (valid) return std::string(path);
    // Existing escapes are undone first, or their '%' would be escaped again: "/a b%41" becomes
    // "/a bA" and then "/a%20bA", not "/a%20b%2541".
    std::string plain;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%') {
            plain += static_cast<char>(std::strtol(std::string(path.substr(i + 1, 2)).c_str(), nullptr, 16));
            i += 2;
        } else {
            plain += path[i];
        }
    }
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : plain) {
        if (IsAlpha(c) || IsDigit(c) || std::strchr("-_.~$&+,/:;=@", c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// RFC 3986 remove_dot_segments.
std::string RemoveDots(std::string_view in) {
    // Works as a stack: ".." pops the segment before it, and at the root it pops nothing.
    // "/a/b/../c/." leaves a and c and ends on a dot segment, giving "/a/c/". Empty segments are
    // pushed too, so "/a//b" keeps both slashes.
    std::vector<std::string_view> segs;
    bool absolute = in.starts_with('/');
    if (absolute) in.remove_prefix(1);
    bool trailing = false;
    while (true) {
        size_t slash = in.find('/');
        std::string_view seg = in.substr(0, slash);
        trailing = false;
        if (seg == ".") {
            trailing = true;
        } else if (seg == "..") {
            if (!segs.empty()) segs.pop_back();
            trailing = true;
        } else {
            segs.push_back(seg);
        }
        if (slash == std::string_view::npos) break;
        in.remove_prefix(slash + 1);
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < segs.size(); ++i) {
        if (i) out += '/';
        out += segs[i];
    }
    // A path ending in "." or ".." names a directory and keeps its final slash; "/.." is already
    // "/" and gets no second one.
    if (trailing && !out.ends_with('/')) out += '/';
    return out;
}

// Fills 4 bytes of `out` for IPv4 and 16 for IPv6, so callers must look at `family` before
// comparing. inet_pton needs a terminated string, hence the copy, and takes IPv6 without brackets.
bool ParseIP(std::string_view s, unsigned char out[16], int& family) {
    std::string h(s);
    if (inet_pton(AF_INET, h.c_str(), out) == 1) {
        family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, h.c_str(), out) == 1) {
        family = AF_INET6;
        return true;
    }
    return false;
}

bool IsLoopback(std::string_view host) {
    unsigned char a[16];
    int fam = 0;
    if (!ParseIP(host, a, fam)) return false;
    if (fam == AF_INET) return a[0] == 127;
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(a, one, 16) == 0) return true;
    // ::ffff:127.x.x.x
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a, mapped, 12) == 0 && a[12] == 127;
}

// `cidr` must contain a '/', which NoProxyMatches checks first. An IPv4 range never matches an
// IPv6 host, nor the reverse.
bool InCIDR(std::string_view cidr, std::string_view host) {
    size_t slash = cidr.find('/');
    unsigned char net[16], ip[16];
    int nf = 0, hf = 0;
    if (!ParseIP(cidr.substr(0, slash), net, nf) || !ParseIP(host, ip, hf) || nf != hf) return false;
    std::string bitsText(cidr.substr(slash + 1));
    if (bitsText.empty() || bitsText.find_first_not_of("0123456789") != std::string::npos) return false;
    int bits = std::atoi(bitsText.c_str());
    int max = nf == AF_INET ? 32 : 128;
    if (bits > max) return false;
    for (int i = 0; i < bits; ++i) {
        int mask = 0x80 >> (i % 8);
        if ((net[i / 8] & mask) != (ip[i / 8] & mask)) return false;
    }
    return true;
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A variable set to nothing counts as unset, so an empty `a` still lets `b` speak.
std::string FirstEnv(const char* a, const char* b) {
    std::string v = Env(a);
    return v.empty() ? Env(b) : v;
}

}  // namespace

std::string GetError(std::string_view url, std::string_view cause) {
    return "Get " + goquote::Quote(url) + ": " + std::string(cause);
}

Target ParseTarget(std::string_view url) {
    Target t;
    Parts p;
    if (std::string cause = Split(url, p); !cause.empty()) {
        t.error = ParseError(url, cause);
        return t;
    }
    t.scheme = p.scheme;
    // A relative reference fails here too, with an empty scheme in the message.
    if (p.scheme != "http" && p.scheme != "https") {
        t.error = GetError(url, "unsupported protocol scheme \"" + p.scheme + "\"");
        return t;
    }
    // The host: bracketed IPv6, or a name or IPv4 address; then ":port".
    std::string_view hostport = p.authority;
    // User information is dropped only for finding the host; the wire URL is built from the whole
    // authority and keeps it.
    if (auto at = hostport.rfind('@'); at != std::string_view::npos) hostport.remove_prefix(at + 1);
    std::string_view host = hostport, port;
    if (hostport.starts_with('[')) {
        size_t close = hostport.find(']');
        if (close == std::string_view::npos) {
            t.error = ParseError(url, "missing ']' in host");
            return t;
        }
        host = hostport.substr(1, close - 1);
        std::string_view after = hostport.substr(close + 1);
        if (!after.empty() && after[0] != ':') {
            t.error = ParseError(url, "invalid port " + goquote::Quote(after) + " after host");
            return t;
        }
        port = after.empty() ? after : after.substr(1);
    } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
        host = hostport.substr(0, colon);
        port = hostport.substr(colon + 1);
    }
    for (unsigned char c : port) {
        if (!IsDigit(c)) {
            t.error = ParseError(url, "invalid port " + goquote::Quote(hostport.substr(hostport.rfind(':'))) +
                                          " after host");
            return t;
        }
    }
    for (unsigned char c : host) {
        // Bytes from 0x80 up are let through, so a name written in UTF-8 is not refused here.
        if (c < 0x80 && !IsAlpha(c) && !IsDigit(c) && !std::strchr("-._~!$&'()*+,;=:[]<>\"%", c)) {
            t.error = ParseError(url, "invalid character " + goquote::Quote(std::string(1, c)) + " in host name");
            return t;
        }
    }
    if (!p.hasAuthority || host.empty()) {
        t.error = GetError(url, "http: no Host in request URL");
        return t;
    }
    t.host = unicase::ToLowerASCII(host);
    t.port = !port.empty() ? std::string(port) : (p.scheme == "https" ? "443" : "80");
    t.wire = p.scheme + "://" + std::string(p.authority) + WirePath(p.path);
    if (p.hasQuery) {
        t.wire += '?';
        // libcurl takes no blank in a URL; %20 is what the server reads anyway.
        for (char c : p.query) {
            if (c == ' ') t.wire += "%20";
            else t.wire += c;
        }
    }
    return t;
}

std::string ResolveLocation(std::string_view base, std::string_view location, std::string& error) {
    Parts ref, b;
    if (std::string cause = Split(location, ref); !cause.empty()) {
        error = ParseError(location, cause);
        return "";
    }
    // The cause is not looked at, so `base` must be an absolute URL that Split can read.
    Split(base, b);
    std::string scheme = ref.scheme.empty() ? b.scheme : ref.scheme;
    std::string_view authority = b.authority, query = ref.query;
    bool hasQuery = ref.hasQuery;
    std::string path;
    if (!ref.scheme.empty() || ref.hasAuthority) {
        authority = ref.hasAuthority ? ref.authority : std::string_view();
        path = RemoveDots(ref.path);
    } else if (ref.path.empty()) {
        path = std::string(b.path);
        // A reference with neither path nor query, such as "#top", means the base itself, query
        // included.
        if (!ref.hasQuery) {
            query = b.query;
            hasQuery = b.hasQuery;
        }
    } else if (ref.path.starts_with('/')) {
        path = RemoveDots(ref.path);
    } else {
        std::string_view dir = b.path.substr(0, b.path.rfind('/') + 1);
        if (dir.empty()) dir = "/";
        path = RemoveDots(std::string(dir) + std::string(ref.path));
    }
    std::string out = scheme + "://" + std::string(authority) + path;
    if (hasQuery) {
        out += '?';
        out += query;
    }
    return out;
}

// Entries are tried in turn until one matches; one that cannot be read is passed over rather than
// ending the search.
bool NoProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port) {
    std::string h = unicase::ToLowerASCII(host);
    while (!noProxy.empty()) {
        size_t comma = noProxy.find(',');
        std::string_view entry = noProxy.substr(0, comma);
        noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
        while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
        std::string e = unicase::ToLowerASCII(entry);
        if (e.empty()) continue;
        if (e == "*") return true;
        if (e.find('/') != std::string::npos) {
            if (InCIDR(e, h)) return true;
            continue;
        }
        // host:port, [v6]:port, or a bare name or address.
        std::string eh = e, ep;
        if (e.front() == '[') {
            size_t close = e.find(']');
            if (close == std::string::npos) continue;
            eh = e.substr(1, close - 1);
            if (close + 1 < e.size() && e[close + 1] == ':') ep = e.substr(close + 2);
        } else if (size_t colon = e.find(':'); colon != std::string::npos && e.find(':', colon + 1) == std::string::npos) {
            eh = e.substr(0, colon);
            ep = e.substr(colon + 1);
        }
        if (!ep.empty() && ep != port) continue;
        unsigned char a[16], b2[16];
        int fa = 0, fb = 0;
        // Addresses are compared as bytes, so different spellings of one IPv6 address match. An
        // address entry never goes on to the suffix rules below, which are for names.
        if (ParseIP(eh, a, fa)) {
            if (ParseIP(h, b2, fb) && fa == fb && std::memcmp(a, b2, fa == AF_INET ? 4 : 16) == 0) return true;
            continue;
        }
        // "*.example.com" becomes ".example.com", which matches subdomains but not example.com
        // itself.
        if (eh.starts_with("*.")) eh.erase(0, 1);
        if (eh.starts_with('.')) {
            if (h.ends_with(eh)) return true;
            continue;
        }
        // A bare name matches itself and its subdomains. The byte before the suffix must be a dot:
        // for "example.com", "a.example.com" passes and "notexample.com" does not.
        if (h == eh || (h.size() > eh.size() && h.ends_with(eh) && h[h.size() - eh.size() - 1] == '.'))
            return true;
    }
    return false;
}

// An empty result means a direct connection. Loopback hosts are settled before the environment is
// read, so no proxy setting can redirect them.
std::string ProxyFor(const Target& t) {
    if (t.host == "localhost" || IsLoopback(t.host)) return "";
    std::string proxy = t.scheme == "https" ? FirstEnv("HTTPS_PROXY", "https_proxy")
                                            : FirstEnv("HTTP_PROXY", "http_proxy");
    if (proxy.empty()) return "";
    if (NoProxyMatches(FirstEnv("NO_PROXY", "no_proxy"), t.host, t.port)) return "";
    return proxy;
}

}  // namespace httpclient::detail
