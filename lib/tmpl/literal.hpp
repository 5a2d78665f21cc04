// tmpl/literal.hpp: reading the literals of the template language (inside
// the library: the parser's helpers).
//
//   std::string s;  unquote_literal("\"a\\tb\"", s)   -> true, s == "a\tb"
//   Number n;       read_number("0x1p4", false, n, &why) -> n.is_float, n.f == 16
#pragma once

#include <string>
#include <string_view>

#include "tmpl/syntax.hpp"

namespace tmpl {

// A quoted ("...") or raw (`...`) string literal's value; false when an
// escape is malformed (Go's "invalid syntax").
bool unquote_literal(std::string_view lit, std::string& out);

// Classifies a number or character literal as Go's parser does; false with
// *why set to Go's text ("illegal number syntax: \"1e309\"", ...).
bool read_number(std::string_view text, bool is_char, Number& n, std::string* why);

}  // namespace tmpl
