// tmpl/parse.hpp: parsing one template text into trees.
//
//   std::vector<std::unique_ptr<tmpl::Tree>> trees;
//   std::string err = tmpl::parse_text("page.gohtml", text,
//                                      [&](std::string_view f) { return known(f); }, trees);
//
// The text's own body becomes the tree named `name` (last in `trees`); each
// {{define}} and {{block}} adds a tree of its own, in order of appearance.
// A name defined twice in one text with two non-empty bodies is an error;
// an empty body (blank text and comments only) gives way to the other.
// Function names are checked with `known` as they are parsed.
//
// Errors: parse_text returns its error as text, "" on success (`out` then
// holds the trees), and throws none of its own. The texts are Go's:
// "template: NAME:LINE: reason".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/syntax.hpp"

namespace tmpl {

using KnownFunction = std::function<bool(std::string_view)>;

[[nodiscard]] std::string parse_text(std::string_view name, std::string_view text, const KnownFunction& known,
                                     std::vector<std::unique_ptr<Tree>>& out);

}  // namespace tmpl
