// tmpl/html/entities.hpp: decoding HTML character references in attribute
// values, so that the analysis sees the characters a browser would see
// ("&quot;" is a '"' to the JavaScript of an onclick value).
//
//     decode_references("x = &#39;a&quot; &amp") == "x = 'a\" &"
#pragma once

#include <string>
#include <string_view>

namespace tmpl::html {

// The UTF-8 text of the named reference `name` (as written after '&', with
// its ';' when it has one: "amp;", "amp"), or "" when there is none.
std::string_view named_reference(std::string_view name);

// s with every character reference (named, decimal, hexadecimal) replaced
// by the text it stands for; references that name nothing stay as written.
std::string decode_references(std::string_view s);

}  // namespace tmpl::html
