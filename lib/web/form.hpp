// web/form.hpp: multipart/form-data bodies, read the way Go's
// http.Request.ParseMultipartForm reads them, for the engine's form binding.
//
//   std::string b; bool has = false;
//   IsMultipartForm("multipart/form-data; boundary=XB", b, has)  -> true, b == "XB", has
//   IsMultipartForm("multipart/form-data; boundary=a b", b, has) -> false (does not parse: not multipart)
//   IsMultipartForm("multipart/form-data", b, has)               -> true, has == false (binding fails)
//   ReadMultipart("--XB\r\nContent-Disposition: form-data; name=\"url\"\r\n\r\nU\r\n--XB--\r\n", "XB", v)
//                                                                  -> true, v["url"] == {"U"}
//   DecodeQuotedPrintable("a=3Db=\r\nc  \r\nd", out)             -> true, out == "a=bc\r\nd"
//
//   MultipartReader r("XB", v, {"url"});   // a body read as it arrives
//   r.Feed(piece) ... r.Complete() or r.Finish()
//
// Errors: a body or header that cannot be read gives false, the whole answer
// the engine's form binding needs (it has no text to show); nothing throws.
#pragma once

#include "web/text.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace web::detail {

// True when `content_type` parses as a media type (Go's mime.ParseMediaType:
// tokens, quoted strings, no repeated parameter, RFC 2231 extended values) and
// is multipart/form-data, in any letter case. `boundary` is then the boundary
// parameter and `has_boundary` whether there was one. A header that does not
// parse is not multipart.
bool IsMultipartForm(std::string_view content_type, std::string& boundary, bool& has_boundary);

// Reads a multipart/form-data body as it arrives, in pieces of any size, and
// appends its fields to `out` in order, by the rules of ReadMultipart
// below. Only the values of the fields named in `keep` are kept (every
// field's when it is empty); the others are read and dropped. Go's limits
// hold: at most 1,000 parts and 10,000 header lines a part; field values
// cost their bytes, their name's and 200 more each, out of 42 MiB in all
// (file parts cost nothing: they are dropped). Past a limit the body cannot
// be read.
class MultipartReader {
public:
    MultipartReader(std::string_view boundary, Values& out, std::vector<std::string> keep = {});

    // Takes the body's next bytes; false once the body cannot be read, and
    // from then on.
    bool Feed(std::string_view bytes);
    // The body has ended: true when it was read whole.
    bool Finish();
    // The closing delimiter has come: the rest of the body is not the form's.
    bool Complete() const { return state_ == State::Done; }
    // Bytes held now: unread input, the part being read, the values kept.
    std::size_t Held() const { return pending_.size() + value_.size() + kept_bytes_; }

    static constexpr std::size_t kMaxParts = 1000;
    static constexpr std::size_t kMaxHeaderLines = 10000;
    static constexpr long long kValueBudget = (32ll << 20) + (10ll << 20);
    static constexpr long long kValueOverhead = 200;

private:
    enum class State { Start, Preamble, AfterDelimiter, Blanks, Headers, Content, Done, Failed };
    bool Step();  // false when it needs more bytes (or the body failed)
    bool Fail();
    void BeginContent();
    bool TakeContent(std::string_view bytes);
    bool EndPart();

    const std::string dash_;  // "--" and the boundary
    Values& out_;
    const std::vector<std::string> keep_;
    State state_ = State::Start;
    std::string pending_;   // input not yet read, from pos_ on
    std::size_t pos_ = 0;
    std::size_t parts_ = 0;
    std::size_t lines_ = 0;  // header lines of the current part
    std::string disposition_, encoding_;
    bool have_disposition_ = false, have_encoding_ = false;
    // The current part's content: whether it is a field value, kept, encoded.
    bool is_value_ = false, kept_ = false, quoted_ = false;
    std::string name_, value_;
    long long budget_ = kValueBudget;
    std::size_t kept_bytes_ = 0;
};

// Appends the body's fields to `out`, in order. A part counts when its
// Content-Disposition parses, is form-data and names the field; a part with a
// non-empty filename is a file and is left out (filename="" is a value). A
// part with Content-Transfer-Encoding quoted-printable is decoded. False when
// the body cannot be read: no delimiter, a part cut short, a header line
// without ':', or quoted-printable that does not decode.
bool ReadMultipart(std::string_view body, std::string_view boundary, Values& out);

// Go's mime/quotedprintable reading: "=XX" (hex in either case) is that byte,
// a line ending in "=" joins the next, blanks at the end of a line go, and
// an '=' not followed by hex stays as it is. False (with what was decoded so
// far in `out`) on a control byte other than tab, CR and LF, on blanks after
// a line's final '=', on "=" then CR inside a line, and on a final '=' with
// nothing before it on its line.
bool DecodeQuotedPrintable(std::string_view in, std::string& out);

}  // namespace web::detail
