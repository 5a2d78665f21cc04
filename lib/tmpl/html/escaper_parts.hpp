// tmpl/html/escaper_parts.hpp: the escapers that escapers.cpp and
// css_json.cpp share (internal to the HTML layer; escapers.hpp is the
// interface), and their character classes. Each escaper appends its text
// to out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tmpl/value.hpp"

namespace tmpl::html {

inline bool ascii_letter_or_digit(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "\u" and four lower-case hex digits of r (r < 0x10000).
void unicode_escape(std::string& out, char32_t r);
// A string as JSON text in double quotes, with <, > and & escaped for
// HTML, U+2028 and U+2029 for JS, and invalid UTF-8 as \ufffd.
void json_string(std::string_view s, std::string& out);
// A finite number in JSON's form (shortest digits, plain decimals between
// 1e-6 and 1e21, else an exponent without leading zeros: "1e-7", "1e+21"),
// written at out, which has kJsonNumberRoom bytes; returns the end.
inline constexpr std::size_t kJsonNumberRoom = 32;
char* write_json_number(double d, char* out);
// A value as a JS expression: its JSON; numbers, booleans and null padded
// with a space each side; a value JSON cannot hold as a comment and null.
void js_value(const Value& v, std::string& out);
// Text inside a CSS string or url(...).
void css_string_text(std::string_view s, std::string& out);
// A CSS value outside strings: as decoded, or "ZgotmplZ" when unsafe.
void checked_css_value(std::string_view s, std::string& out);

}  // namespace tmpl::html
