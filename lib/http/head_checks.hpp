// The checks the server makes of a request head before its handler runs:
// where a head ends, the forms of it the parser is given, and the request
// line, target, Host and framing rules. Internal to the server.
#pragma once

#include "http/request.hpp"

#include <boost/beast/core/error.hpp>
#include "http/read_buffer.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace httpserver::head {

using boost::system::error_code;

// Where the head at the start of `data` ends (just past its empty line), or
// npos while it has not all arrived; a line ends in LF, with or without CR.
std::size_t head_end(std::string_view data);

// The head with each bare LF as CRLF and HTTP/1.2-1.9 as HTTP/1.1; empty
// when it needs no change.
std::string normal_head(std::string_view head);

// False when the start of a request line that has not all arrived cannot
// begin a method.
bool method_prefix_ok(std::string_view data);

// A request line that came before the rest of its head: an error when it is
// malformed (bad_version when only its version is).
error_code check_request_line(std::string_view line);

// Origin form with well-formed percent escapes, absolute form, or "*".
bool valid_target(std::string_view t);

// Whether the comma-separated list `v` holds `token`, in any letter case.
bool has_token(std::string_view v, std::string_view token);

// An error of the parser's own about the request's bytes (not of the socket,
// nor a need for more).
bool is_http_parse_error(error_code ec);

// The request line in `buf` ends in a well-formed version other than 1.x.
bool well_formed_version(const ReadBuffer& buf);

// "" when the request's Host is acceptable, else the body of its 400.
std::string_view check_host(const Request& req);

// False when a transfer coding other than one "chunked" is named.
bool only_chunked(const Request& req);

}  // namespace httpserver::head
