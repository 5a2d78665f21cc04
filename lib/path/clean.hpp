// Lexical path cleaning with the rules of Go's path.Clean, shared by the
// template walk, the web engine's redirects and the configuration search.
//
//   qvpath::Clean("")            -> "."
//   qvpath::Clean("a//b/./c/..") -> "a/b"
//   qvpath::Clean("/../x/")      -> "/x"    (".." at the root stays at the root)
//   qvpath::Clean("../../a")     -> "../../a"
//
// Repeated "/" fold into one, "." elements go, each ".." removes the element
// before it, a trailing "/" goes; an empty result is ".".
//
// Errors: none; every path has its clean form.
#pragma once

#include <string>
#include <string_view>

namespace qvpath {

std::string Clean(std::string_view path);

}  // namespace qvpath
