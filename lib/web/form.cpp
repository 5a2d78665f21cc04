// Multipart form bodies (multipart/form-data) for form binding.
#include "web/form.hpp"

#include "goquote/quote.hpp"
#include "unicase/case.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

namespace web::detail {

namespace {

using Params = std::map<std::string, std::string, std::less<>>;

bool IsASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view Trim(std::string_view s) {
    s = TrimLeft(s);
    while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
    return s;
}

// A character of an RFC 2045 token.
bool IsTokenChar(char c) {
    return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Moves `s` past the token and returns it. When the first character is no token character, the
// result is empty and `s` is unchanged, which callers use as their sign of a syntax error.
std::string_view TakeToken(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && IsTokenChar(s[n])) ++n;
    std::string_view t = s.substr(0, n);
    s.remove_prefix(n);
    return t;
}

// An RFC 2231 extended value "charset'language'percent-encoded": decoded for
// the charsets utf-8 and us-ascii; nullopt otherwise (Go drops the parameter).
std::optional<std::string> DecodeExtended(std::string_view v) {
    auto q1 = v.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    auto q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    // The language between the two quotes is skipped without a look: "utf-8'en'a%20b" gives "a b".
    std::string charset = unicase::ToLowerASCII(v.substr(0, q1));
    if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
    std::string out;
    if (!PathUnescape(v.substr(q2 + 1), out)) return std::nullopt;
    return out;
}

// Go's mime.ParseMediaType: "type/sub; key=value; key=\"quoted\"" into the
// lower-cased type and parameters (keys lower-cased; RFC 2231 "key*" and
// "key*0", "key*1*" ... joined and decoded). False when it does not parse.
bool ParseMediaType(std::string_view v, std::string& type, Params& params) {
    auto semi = v.find(';');
    std::string_view mt = Trim(v.substr(0, semi));
    {
        std::string_view rest = mt;
        // A bare word with no '/' is accepted too, because the same parser reads
        // Content-Disposition, whose value starts with "form-data". Once there is a '/', both
        // sides must be non-empty tokens with nothing after them.
        if (TakeToken(rest).empty()) return false;
        if (!rest.empty()) {
            if (rest.front() != '/') return false;
            rest.remove_prefix(1);
            if (TakeToken(rest).empty() || !rest.empty()) return false;
        }
    }
    type = unicase::ToLowerASCII(mt);
    Params raw;
    // `rest` keeps its ';', so each round of the loop can demand one before the next parameter.
    std::string_view rest = semi == std::string_view::npos ? std::string_view{} : v.substr(semi);
    for (;;) {
        rest = TrimLeft(rest);
        if (rest.empty()) break;
        if (rest.front() != ';') return false;
        rest = TrimLeft(rest.substr(1));
        if (rest.empty()) break;  // a trailing ';'
        std::string key = unicase::ToLowerASCII(TakeToken(rest));
        if (key.empty()) return false;
        rest = TrimLeft(rest);
        if (rest.empty() || rest.front() != '=') return false;
        rest = TrimLeft(rest.substr(1));
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t i = 1;
            for (; i < rest.size() && rest[i] != '"'; ++i) {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value.
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                value.push_back(rest[i]);
            }
            // The closing quote was never found. Otherwise `i` stands on it, and i + 1 drops the
            // whole quoted text with both quotes.
            if (i >= rest.size()) return false;
            rest.remove_prefix(i + 1);
        } else {
            std::string_view t = TakeToken(rest);
            // An unquoted value may not be empty, while a quoted one may: filename="" parses, and
            // BeginContent relies on that.
            if (t.empty()) return false;
            value = std::string(t);
        }
        // Keys are compared in lower case, so "name" and "Name" in one header count as a repeat
        // and fail the whole header.
        if (!raw.emplace(std::move(key), std::move(value)).second) return false;  // repeated
    }
    // This second pass needs the complete map, since the pieces of a continued value may arrive in
    // any order. The map is sorted, so "filename" comes before "filename*" and that before
    // "filename*0"; with insert_or_assign the later form replaces the earlier one.
    for (const auto& [key, value] : raw) {
        auto star = key.find('*');
        if (star == std::string::npos) {
            params.insert_or_assign(key, value);
            continue;
        }
        std::string base = key.substr(0, star);
        if (key.size() == star + 1) {  // key*: one extended value
            // If decoding fails, a plain parameter of the same name stays in place.
            if (auto d = DecodeExtended(value)) params.insert_or_assign(base, *d);
            continue;
        }
        // The join starts from piece 0 alone. Later pieces are passed over here, so a "key*1"
        // without a piece 0 yields no parameter.
        if (key != base + "*0" && key != base + "*0*") continue;
        // Continuations key*0, key*1, ...; a trailing '*' marks an encoded piece.
        std::string joined;
        bool ok = true;
        // Counting stops at the first gap: with key*0, key*1 and key*3, the last is ignored.
        for (int n = 0;; ++n) {
            std::string k = base + "*" + std::to_string(n);
            if (auto it = raw.find(k); it != raw.end()) {
                joined += it->second;
            } else if (auto enc = raw.find(k + "*"); enc != raw.end()) {
                // Only piece 0 carries the charset and language prefix; later encoded pieces are
                // bare percent-encoding. For example, t*0*=utf-8''a%20 and t*1=b join to "a b".
                if (n == 0) {
                    auto d = DecodeExtended(enc->second);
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
        if (ok) params.insert_or_assign(base, joined);
    }
    return true;
}

}  // namespace

// True means the type is multipart/form-data, even when no boundary was given; `has_boundary`
// tells a missing boundary from an empty one. On false, neither output is written.
bool IsMultipartForm(std::string_view ct, std::string& boundary, bool& has_boundary) {
    if (ct.empty()) return false;
    std::string type;
    Params params;
    if (!ParseMediaType(ct, type, params) || type != "multipart/form-data") return false;
    auto it = params.find("boundary");
    has_boundary = it != params.end();
    boundary = has_boundary ? it->second : std::string();
    return true;
}

// Decodes line by line, since blanks at a line's end and a final '=' have a meaning of their own.
// On false, `out` may hold the part decoded so far, so the caller must discard it.
bool DecodeQuotedPrintable(std::string_view in, std::string& out) {
    out.clear();
    auto decode = [&out](std::string_view s) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            // Unsigned, so that bytes from 0x80 up pass the c >= 0x20 test below; as a signed char
            // they would be negative and be refused as control characters.
            auto c = static_cast<unsigned char>(s[i]);
            if (c == '=') {
                // A soft break's '=' is already gone by now, so a '=' at the end is an error:
                // "a==" reaches this point as "a=" and fails.
                if (i + 1 >= s.size() || s[i + 1] == '\r') return false;
                // Both digits must be present: "=41" gives 4 * 16 + 1 = 65, 'A', while "=4" at the
                // end of the text stays as "=4".
                int h = i + 2 < s.size() ? goquote::HexDigitValue(s[i + 1]) : -1;
                int l = h >= 0 ? goquote::HexDigitValue(s[i + 2]) : -1;
                if (l >= 0) {
                    out.push_back(static_cast<char>(h * 16 + l));
                    i += 2;
                } else {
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
        // The line keeps its '\n', so it is never empty here: back() is valid and `in` shrinks on
        // every round.
        std::string_view line = in.substr(0, nl == std::string_view::npos ? in.size() : nl + 1);
        in.remove_prefix(line.size());
        bool lf = line.back() == '\n';
        bool crlf = lf && line.size() >= 2 && line[line.size() - 2] == '\r';
        std::string_view text = line;
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                                 text.back() == '\n'))
            text.remove_suffix(1);
        // Blanks before the line end are dropped and the line end is put back after decoding: "a b
        // \r\n" becomes "a b\r\n".
        std::string_view trailing = line.substr(text.size());
        if (!text.empty() && text.back() == '=') {  // a soft line break
            text.remove_suffix(1);
            // The line end must follow the '=' at once: "ab=\r\ncd" gives "abcd", but "ab= \n"
            // fails. At the end of the input a final '=' is accepted only after some text.
            bool clean = trailing.substr(0, 1) == "\n" || trailing.substr(0, 2) == "\r\n" ||
                         (trailing.empty() && !text.empty());
            if (!decode(text) || !clean) return false;
        } else if (!decode(text) || !decode(lf ? (crlf ? "\r\n" : "\n") : "")) {
            return false;
        }
    }
    return true;
}

// Fields go straight into `out` as parts end, so it must outlive the reader.
MultipartReader::MultipartReader(std::string_view boundary, Values& out, std::vector<std::string> keep)
    : dash_("--" + std::string(boundary)), out_(out), keep_(std::move(keep)) {}

// Failure is final: Feed and Finish return false from then on. Emptying pending_ invalidates the
// view that Step holds, so callers must return right away. Fields already stored in out_ stay
// there.
bool MultipartReader::Fail() {
    state_ = State::Failed;
    pending_.clear();
    pending_.shrink_to_fit();
    value_.clear();
    value_.shrink_to_fit();
    pos_ = 0;
    return false;
}

// True means only that nothing has failed yet; Finish tells whether the form is complete. Bytes
// after the closing delimiter are ignored.
bool MultipartReader::Feed(std::string_view bytes) {
    if (state_ == State::Failed) return false;
    if (state_ == State::Done) return true;
    // What has been read goes first, so the input held is what is unread.
    if (pos_ > 0 && (pos_ >= pending_.size() / 2 || pending_.size() - pos_ + bytes.size() > pending_.capacity())) {
        // Erasing moves the unread bytes down, so it waits until half the buffer is read or the
        // append would outgrow it. With 10000 bytes held and pos_ at 6000, 4000 are moved. It
        // happens here and not in Step, whose views point into pending_.
        pending_.erase(0, pos_);
        pos_ = 0;
    }
    pending_.append(bytes);
    // Step returns false when it needs more input, is done or has failed; state_ tells which.
    while (Step()) {
    }
    if (state_ == State::Done) {
        pending_.clear();
        pos_ = 0;
    }
    return state_ != State::Failed;
}

// Input that stops before the closing delimiter is a failure, and a value still open at that point
// is not stored.
bool MultipartReader::Finish() {
    if (state_ == State::Done) return true;
    if (state_ != State::Failed) Fail();
    return false;
}

// A part's headers are all in: its content is a field value when its
// Content-Disposition parses, is form-data, names the field and has no
// filename (or an empty one).
void MultipartReader::BeginContent() {
    std::string type;
    Params ps;
    is_value_ = false;
    // A disposition that does not parse does not fail the form: the part is skipped like a file.
    if (ParseMediaType(disposition_, type, ps) && type == "form-data") {
        auto name = ps.find("name");
        auto file = ps.find("filename");
        if (name != ps.end() && !name->second.empty() && (file == ps.end() || file->second.empty())) {
            is_value_ = true;
            name_ = name->second;
        }
    }
    quoted_ = is_value_ && unicase::EqualFoldASCII(encoding_, "quoted-printable");
    kept_ = is_value_ && (keep_.empty() || std::find(keep_.begin(), keep_.end(), name_) != keep_.end());
    // Name and overhead are charged even for a field that is not kept, so many tiny fields also
    // use up the budget. The result is checked in TakeContent, which runs before EndPart even for
    // empty content.
    if (is_value_) budget_ -= static_cast<long long>(name_.size()) + kValueOverhead;
    value_.clear();
    state_ = State::Content;
}

bool MultipartReader::TakeContent(std::string_view bytes) {
    // File content and other skipped parts are neither stored nor charged to the budget.
    if (!is_value_) return true;
    budget_ -= static_cast<long long>(bytes.size());
    if (budget_ < 0) return Fail();
    // An encoded value is held whole even when it is not kept: whether it
    // decodes decides whether the form can be read.
    if (kept_ || quoted_) value_.append(bytes);
    return true;
}

bool MultipartReader::EndPart() {
    if (is_value_) {
        std::string value;
        if (quoted_) {
            if (!DecodeQuotedPrintable(value_, value)) return Fail();
        } else {
            value = std::move(value_);
        }
        if (kept_) {
            kept_bytes_ += value.size();
            // A repeated field name adds another value, in body order.
            out_[name_].push_back(std::move(value));
        }
    }
    // Also needed after the move above, which leaves value_ in an unspecified state.
    value_.clear();
    is_value_ = kept_ = quoted_ = false;
    state_ = State::AfterDelimiter;
    return true;
}

// Makes one state change or consumes one piece, and returns true when another call may get
// further. `in` is fixed on entry, so offsets into it stay right while pos_ moves.
bool MultipartReader::Step() {
    const std::string_view in = std::string_view(pending_).substr(pos_);
    switch (state_) {
    case State::Start:
        // The first delimiter may open the body; else a preamble comes
        // first and the delimiter follows a line end.
        if (in.size() < dash_.size()) {
            // With the delimiter "--ab", the input "--" may still become it and waits, while "-x"
            // cannot and is preamble.
            if (std::string_view(dash_).substr(0, in.size()) == in) return false;
            state_ = State::Preamble;
            return true;
        }
        if (in.substr(0, dash_.size()) == dash_) {
            pos_ += dash_.size();
            state_ = State::AfterDelimiter;
        } else {
            // pos_ stays put, so a body that begins with a line end and then the delimiter is
            // still recognised.
            state_ = State::Preamble;
        }
        return true;
    case State::Preamble: {
        const std::string line_dash = "\n" + dash_;
        const auto at = in.find(line_dash);
        if (at == std::string_view::npos) {
            // Only a delimiter's beginning needs keeping.
            if (in.size() > line_dash.size()) pos_ += in.size() - line_dash.size();
            return false;
        }
        pos_ += at + line_dash.size();
        state_ = State::AfterDelimiter;
        return true;
    }
    case State::AfterDelimiter:
        // "--" closes the body; else blanks and a line end open a part.
        if (in.empty() || (in.size() == 1 && in[0] == '-')) return false;
        if (in.substr(0, 2) == "--") {
            state_ = State::Done;
            return false;
        }
        state_ = State::Blanks;
        return true;
    case State::Blanks: {
        std::size_t i = 0;
        while (i < in.size() && (in[i] == ' ' || in[i] == '\t')) ++i;
        pos_ += i;
        if (i == in.size()) return false;
        // Becomes 1 for "\n" and 2 for "\r\n". A CR that is the last byte held waits for the next
        // one; whatever else follows the blanks fails the form.
        std::size_t eol = 0;
        if (in[i] == '\n') eol = 1;
        else if (in[i] == '\r' && i + 1 == in.size()) return false;
        else if (in[i] == '\r' && in[i + 1] == '\n') eol = 2;
        else return Fail();
        pos_ += eol;
        if (++parts_ > kMaxParts) return Fail();
        // Without this reset, a part lacking a Content-Disposition would be stored under the
        // previous part's name.
        lines_ = 0;
        disposition_.clear();
        encoding_.clear();
        have_disposition_ = have_encoding_ = false;
        state_ = State::Headers;
        return true;
    }
    case State::Headers: {
        // One line a step; the first of each name counts.
        const auto eol = in.find('\n');
        if (eol == std::string_view::npos) {
            // Bounds what is buffered for a header line that never ends.
            if (static_cast<long long>(in.size()) > kValueBudget) return Fail();
            return false;
        }
        std::string_view line = in.substr(0, eol);
        pos_ += eol + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            BeginContent();
            return true;
        }
        if (++lines_ > kMaxHeaderLines) return Fail();
        const auto colon = line.find(':');
        // A folded continuation line has no special treatment, so one without a colon fails the
        // form.
        if (colon == std::string_view::npos) return Fail();
        const std::string name = unicase::ToLowerASCII(Trim(line.substr(0, colon)));
        const std::string_view value = Trim(line.substr(colon + 1));
        // A flag rather than a test for an empty string, so that a first header with an empty
        // value still counts as the first.
        if (name == "content-disposition" && !have_disposition_) {
            disposition_ = value;
            have_disposition_ = true;
        } else if (name == "content-transfer-encoding" && !have_encoding_) {
            encoding_ = value;
            have_encoding_ = true;
        }
        return true;
    }
    case State::Content: {
        // Up to the next delimiter line; the line end before it is not
        // content. What could still begin one (CR, LF, the delimiter less a
        // byte) waits for more input.
        const std::string line_dash = "\n" + dash_;
        const auto at = in.find(line_dash);
        if (at == std::string_view::npos) {
            // One byte more than "\n" and the delimiter, for a CR before them: once passed on as
            // content it could not be taken back. With "--ab", hold is 6, so of 20 bytes 14 are
            // passed on and 6 wait.
            const std::size_t hold = line_dash.size() + 1;
            if (in.size() <= hold) return false;
            const std::size_t n = in.size() - hold;
            // Moved before TakeContent, because a failure there empties the buffer and sets pos_
            // to 0.
            pos_ += n;
            if (!TakeContent(in.substr(0, n))) return false;
            return false;
        }
        // For "hi\r\n--ab", `at` is 3 and `end` drops to 2, so the content is "hi" and pos_ moves
        // on by 8, past the delimiter.
        std::size_t end = at;
        if (end > 0 && in[end - 1] == '\r') --end;
        pos_ += at + line_dash.size();
        if (!TakeContent(in.substr(0, end))) return false;
        return EndPart();
    }
    case State::Done:
    case State::Failed:
        return false;
    }
    return false;
}

// For a body already in memory. Finish is needed because Feed also returns true for a body that
// was cut off. On false, `out` may already hold the fields of earlier parts.
bool ReadMultipart(std::string_view body, std::string_view boundary, Values& out) {
    MultipartReader reader(boundary, out);
    return reader.Feed(body) && reader.Finish();
}

}  // namespace web::detail
