// Multipart form bodies (multipart/form-data) for form binding.
#include "web/form.hpp"

#include "goquote/quote.hpp"
#include "unicase/case.hpp"

#include <map>
#include <optional>
#include <vector>

namespace web::detail {

namespace {

using Params = std::map<std::string, std::string, std::less<>>;

// These six characters are tested by hand, so the result doesn't depend on the process locale as
// std::isspace would.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_left(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    return s;
}

// Both trims only move the ends of the view, so the result still points into the caller's buffer
// and lives no longer than it.
std::string_view trim(std::string_view s) {
    s = trim_left(s);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// A character of an RFC 2045 token.
bool is_token_char(char c) {
    // The range test also rejects bytes of 0x80 and up, whether char is signed or not. '*', '%'
    // and the single quote do count as token characters, which lets take_token read a key such as
    // name*0* and an unquoted extended value in one go.
    return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Cuts the longest run of token characters off the front of `s` and returns it. An empty result
// means `s` did not start with a token and has not moved; callers treat that as a syntax error.
std::string_view take_token(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && is_token_char(s[n])) ++n;
    std::string_view t = s.substr(0, n);
    s.remove_prefix(n);
    return t;
}

// An RFC 2231 extended value "charset'language'percent-encoded": decoded for
// the charsets utf-8 and us-ascii; nullopt otherwise (Go drops the parameter).
std::optional<std::string> decode_extended(std::string_view v) {
    auto q1 = v.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    auto q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    // The language between the two quotes is skipped unread: utf-8'en'%41 has charset utf-8 and
    // decodes to "A". The charset is lower-cased first, so UTF-8 matches too.
    std::string charset = unicase::ToLowerASCII(v.substr(0, q1));
    if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
    std::string out;
    if (!PathUnescape(v.substr(q2 + 1), out)) return std::nullopt;
    return out;
}

// Go's mime.ParseMediaType: "type/sub; key=value; key=\"quoted\"" into the
// lower-cased type and parameters (keys lower-cased; RFC 2231 "key*" and
// "key*0", "key*1*" ... joined and decoded). False when it does not parse.
bool parse_media_type(std::string_view v, std::string& type, Params& params) {
    auto semi = v.find(';');
    // Without a ';', semi is npos and substr takes the whole header.
    std::string_view mt = trim(v.substr(0, semi));
    {
        std::string_view rest = mt;
        if (take_token(rest).empty()) return false;
        // A lone token without '/' is accepted, which is what lets read_multipart parse a
        // Content-Disposition such as form-data; name="url" with this same function.
        if (!rest.empty()) {
            if (rest.front() != '/') return false;
            rest.remove_prefix(1);
            if (take_token(rest).empty() || !rest.empty()) return false;
        }
    }
    type = unicase::ToLowerASCII(mt);
    Params raw;
    // Keeps the leading ';', because each round of the loop below expects to start on one.
    std::string_view rest = semi == std::string_view::npos ? std::string_view{} : v.substr(semi);
    for (;;) {
        rest = trim_left(rest);
        if (rest.empty()) break;
        if (rest.front() != ';') return false;
        rest = trim_left(rest.substr(1));
        if (rest.empty()) break;  // a trailing ';'
        std::string key = unicase::ToLowerASCII(take_token(rest));
        if (key.empty()) return false;
        rest = trim_left(rest);
        if (rest.empty() || rest.front() != '=') return false;
        rest = trim_left(rest.substr(1));
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t i = 1;
            for (; i < rest.size() && rest[i] != '"'; ++i) {
                // A backslash is dropped and the character after it taken literally, so an escaped
                // quote doesn't end the value.
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                value.push_back(rest[i]);
            }
            // The closing quote was not found before the header ended.
            if (i >= rest.size()) return false;
            rest.remove_prefix(i + 1);
        } else {
            std::string_view t = take_token(rest);
            if (t.empty()) return false;
            value = std::string(t);
        }
        // Keys are already lower-cased here, so Name and name in one header count as a repeat and
        // fail the whole parse.
        if (!raw.emplace(std::move(key), std::move(value)).second) return false;  // repeated
    }
    // The map's order matters: "filename" sorts before "filename*", and that before "filename*0".
    // A later form therefore overwrites an earlier one, and when an extended value doesn't decode
    // the plain one stays.
    for (const auto& [key, value] : raw) {
        auto star = key.find('*');
        if (star == std::string::npos) {
            params.insert_or_assign(key, value);
            continue;
        }
        std::string base = key.substr(0, star);
        if (key.size() == star + 1) {  // key*: one extended value
            if (auto d = decode_extended(value)) params.insert_or_assign(base, *d);
            continue;
        }
        // Only piece 0 starts a join; the other pieces are picked up by the loop below, so a set
        // that lacks piece 0 yields no parameter.
        if (key != base + "*0" && key != base + "*0*") continue;
        // Continuations key*0, key*1, ...; a trailing '*' marks an encoded piece.
        std::string joined;
        bool ok = true;
        // Stops at the first missing number: with key*0, key*1 and key*3, the value is made of
        // pieces 0 and 1.
        for (int n = 0;; ++n) {
            std::string k = base + "*" + std::to_string(n);
            if (auto it = raw.find(k); it != raw.end()) {
                joined += it->second;
            } else if (auto enc = raw.find(k + "*"); enc != raw.end()) {
                // Only the first piece carries the charset'language' prefix; later encoded pieces
                // are bare percent-encoding.
                if (n == 0) {
                    auto d = decode_extended(enc->second);
                    if (!d) ok = false;
                    else joined += *d;
                } else {
                    std::string piece;
                    if (!PathUnescape(enc->second, piece)) ok = false;
                    joined += piece;
                }
            } else {
                break;
            }
        }
        // A piece that fails to decode drops this one parameter, not the whole header.
        if (ok) params.insert_or_assign(base, joined);
    }
    return true;
}

}  // namespace

// On false, `boundary` and `has_boundary` keep whatever the caller had in them. On true without
// the parameter, `boundary` is emptied, so callers have to look at `has_boundary`.
bool is_multipart_form(std::string_view ct, std::string& boundary, bool& has_boundary) {
    if (ct.empty()) return false;
    std::string type;
    Params params;
    if (!parse_media_type(ct, type, params) || type != "multipart/form-data") return false;
    auto it = params.find("boundary");
    has_boundary = it != params.end();
    boundary = has_boundary ? it->second : std::string();
    return true;
}

// Works line by line: the blanks at a line's end are cut first, then the text is decoded, then the
// line end is put back unless a final '=' joins the lines.
bool decode_quoted_printable(std::string_view in, std::string& out) {
    out.clear();
    auto decode = [&out](std::string_view s) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            // Unsigned, so bytes of 0x80 and up pass the range test below and UTF-8 text written
            // raw is kept.
            auto c = static_cast<unsigned char>(s[i]);
            if (c == '=') {
                if (i + 1 >= s.size() || s[i + 1] == '\r') return false;
                // Both digits must lie within `s` before either is read. For "=3D", h is 3 and l
                // is 13, giving 3 * 16 + 13 = 61, the '=' character.
                int h = i + 2 < s.size() ? goquote::HexDigitValue(s[i + 1]) : -1;
                int l = h >= 0 ? goquote::HexDigitValue(s[i + 2]) : -1;
                if (l >= 0) {
                    out.push_back(static_cast<char>(h * 16 + l));
                    i += 2;
                } else {
                    // Only the '=' is emitted and i doesn't skip ahead, so the characters after it
                    // go through the same checks as others.
                    out.push_back('=');  // not an escape: kept as written
                }
            } else if (c == '\t' || c == '\r' || c == '\n' || (c >= 0x20 && c != 0x7f)) {
                out.push_back(static_cast<char>(c));
            } else {
                return false;
            }
        }
        return true;
    };
    while (!in.empty()) {
        auto nl = in.find('\n');
        // The line keeps its '\n', and is at least one byte long, so line.back() below is valid.
        std::string_view line = in.substr(0, nl == std::string_view::npos ? in.size() : nl + 1);
        in.remove_prefix(line.size());
        bool lf = line.back() == '\n';
        bool crlf = lf && line.size() >= 2 && line[line.size() - 2] == '\r';
        std::string_view text = line;
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                                 text.back() == '\n'))
            text.remove_suffix(1);
        std::string_view trailing = line.substr(text.size());
        if (!text.empty() && text.back() == '=') {  // a soft line break
            text.remove_suffix(1);
            // The '=' must touch the line end: "a= \n" fails. At the end of the input, with no
            // line end, "a=" passes but a lone "=" does not.
            bool clean = trailing.substr(0, 1) == "\n" || trailing.substr(0, 2) == "\r\n" ||
                         (trailing.empty() && !text.empty());
            if (!decode(text) || !clean) return false;
        } else if (!decode(text) || !decode(lf ? (crlf ? "\r\n" : "\n") : "")) {
            return false;
        }
    }
    return true;
}

// `pos` stands on the first '-' of a delimiter at the top of each round. Fields are appended as
// they are read, so when a later part fails, `out` already holds those before it.
bool read_multipart(std::string_view body, std::string_view boundary, Values& out) {
    const std::string dash = "--" + std::string(boundary);
    // The first delimiter: at the start or after a line end (a preamble may
    // come before it).
    std::size_t pos;
    if (body.substr(0, dash.size()) == dash) {
        pos = 0;
    } else {
        pos = body.find("\n" + dash);
        if (pos == std::string_view::npos) return false;
        // Steps over the '\n' that was part of the search, onto the delimiter itself.
        pos += 1;
    }
    for (;;) {
        pos += dash.size();
        if (body.substr(pos, 2) == "--") return true;  // closing delimiter
        // Rest of the delimiter line: optional blanks, then a line end.
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        if (body.substr(pos, 2) == "\r\n") pos += 2;
        else if (body.substr(pos, 1) == "\n") pos += 1;
        else return false;
        // Part headers; the first of each name counts.
        std::string_view disposition, encoding;
        bool have_disposition = false, have_encoding = false;
        for (;;) {
            auto eol = body.find('\n', pos);
            if (eol == std::string_view::npos) return false;
            // The header lines, and the values kept from them, are views into `body`; nothing is
            // copied until a field is stored.
            std::string_view line = body.substr(pos, eol - pos);
            pos = eol + 1;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // The blank line that ends the headers; `pos` is now at the first byte of the content.
            if (line.empty()) break;
            auto colon = line.find(':');
            if (colon == std::string_view::npos) return false;
            std::string name = unicase::ToLowerASCII(trim(line.substr(0, colon)));
            std::string_view value = trim(line.substr(colon + 1));
            if (name == "content-disposition" && !have_disposition) {
                disposition = value;
                have_disposition = true;
            } else if (name == "content-transfer-encoding" && !have_encoding) {
                encoding = value;
                have_encoding = true;
            }
        }
        // Part body, up to the next delimiter line.
        auto next = body.find("\n" + dash, pos);
        if (next == std::string_view::npos) return false;
        std::size_t end = next;
        // The line end before a delimiter belongs to the delimiter: for "U\r\n--XB", next is the
        // index of '\n' and end steps back over '\r', leaving "U". The end > pos test keeps an
        // empty content from reaching back into the headers.
        if (end > pos && body[end - 1] == '\r') --end;
        std::string_view content = body.substr(pos, end - pos);
        // Set before the checks below, since their `continue` relies on `pos` already being at the
        // next delimiter.
        pos = next + 1;

        std::string type;
        Params ps;
        // A part without Content-Disposition has an empty value here, fails to parse, and is
        // skipped without failing the body.
        if (!parse_media_type(disposition, type, ps) || type != "form-data") continue;
        auto name = ps.find("name");
        if (name == ps.end() || name->second.empty()) continue;
        if (auto file = ps.find("filename"); file != ps.end() && !file->second.empty()) continue;
        std::string value;
        if (unicase::EqualFoldASCII(encoding, "quoted-printable")) {
            if (!decode_quoted_printable(content, value)) return false;
        } else {
            value = std::string(content);
        }
        // Repeated names collect their values in body order under one key.
        out[name->second].push_back(std::move(value));
    }
}

}  // namespace web::detail
