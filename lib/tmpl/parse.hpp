// tmpl/parse.hpp: parsing one template text into trees.
//
//   std::vector<std::unique_ptr<tmpl::Tree>> trees;
//   std::string err;
//   bool ok = tmpl::parse_text("page.gohtml", text,
//                              [&](std::string_view f) { return known(f); }, trees, &err);
//
// The text's own body becomes the tree named `name` (last in `trees`); each
// {{define}} and {{block}} adds a tree of its own, in order of appearance.
// A name defined twice in one text with two non-empty bodies is an error;
// an empty body (blank text and comments only) gives way to the other.
// Function names are checked with `known` as they are parsed.
//
// Errors are Go's texts: "template: NAME:LINE: reason".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/syntax.hpp"

namespace tmpl {

using KnownFunction = std::function<bool(std::string_view)>;

bool parse_text(std::string_view name, std::string_view text, const KnownFunction& known,
                std::vector<std::unique_ptr<Tree>>& out, std::string* err);

}  // namespace tmpl
