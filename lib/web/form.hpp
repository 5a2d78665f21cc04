// web/form.hpp: multipart/form-data bodies, read the way Go's
// http.Request.ParseMultipartForm reads them, for the engine's form binding.
//
//   std::string b; bool has = false;
//   is_multipart_form("multipart/form-data; boundary=XB", b, has)  -> true, b == "XB", has
//   is_multipart_form("multipart/form-data; boundary=a b", b, has) -> false (does not parse: not multipart)
//   is_multipart_form("multipart/form-data", b, has)               -> true, has == false (binding fails)
//   read_multipart("--XB\r\nContent-Disposition: form-data; name=\"url\"\r\n\r\nU\r\n--XB--\r\n", "XB", v)
//                                                                  -> true, v["url"] == {"U"}
//   decode_quoted_printable("a=3Db=\r\nc  \r\nd", out)             -> true, out == "a=bc\r\nd"
#pragma once

#include "web/text.hpp"

#include <string>
#include <string_view>

namespace web::detail {

// True when `content_type` parses as a media type (Go's mime.ParseMediaType:
// tokens, quoted strings, no repeated parameter, RFC 2231 extended values) and
// is multipart/form-data, in any letter case. `boundary` is then the boundary
// parameter and `has_boundary` whether there was one. A header that does not
// parse is not multipart.
bool is_multipart_form(std::string_view content_type, std::string& boundary, bool& has_boundary);

// Appends the body's fields to `out`, in order. A part counts when its
// Content-Disposition parses, is form-data and names the field; a part with a
// non-empty filename is a file and is left out (filename="" is a value). A
// part with Content-Transfer-Encoding quoted-printable is decoded. False when
// the body cannot be read: no delimiter, a part cut short, a header line
// without ':', or quoted-printable that does not decode.
bool read_multipart(std::string_view body, std::string_view boundary, Values& out);

// Go's mime/quotedprintable reading: "=XX" (hex in either case) is that byte,
// a line ending in "=" joins the next, blanks at the end of a line go, and
// an '=' not followed by hex stays as it is. False (with what was decoded so
// far in `out`) on a control byte other than tab, CR and LF, on blanks after
// a line's final '=', on "=" then CR inside a line, and on a final '=' with
// nothing before it on its line.
bool decode_quoted_printable(std::string_view in, std::string& out);

}  // namespace web::detail
