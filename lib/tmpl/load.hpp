// tmpl/load.hpp: finding template files under a root and parsing a list of
// files into a set.
//
//   auto files = tmpl::walk_template_files("web/templates");   // ".gohtml" files
//   if (std::string err = tmpl::load_files(set, files); !err.empty()) fatal(err);
//
// Errors: a call that can fail returns its error as text, "" on success,
// and throws none of its own; walk_template_files skips what it cannot read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tmpl/set.hpp"

namespace tmpl {

// Walks root: the root first, then each directory's entries in ascending
// byte order of name, depth first; paths below the root are the parent's
// path and the name joined with "/" and cleaned. Symbolic links are reported
// but never entered (the root included); entries that cannot be read are
// skipped. Returns every reported path whose text ends in suffix, of any
// entry kind (a directory "x.gohtml" is collected too).
std::vector<std::string> walk_template_files(const std::string& root,
                                             std::string_view suffix = ".gohtml");

// Parses files in order into set, each file's whole text named by its base
// name (Go's ParseFiles). Errors:
//   empty list:    "template: no files named in call to ParseFiles"
//   unreadable:    "open PATH: no such file or directory",
//                  "read PATH: is a directory" (Go's os.ReadFile texts)
//   parse error:   "template: NAME:LINE: reason"
[[nodiscard]] std::string load_files(Set& set, const std::vector<std::string>& files);

// Reads a whole file into out as Go's os.ReadFile; the error is Go's text.
[[nodiscard]] std::string read_file(const std::string& path, std::string& out);

// Go's path.Clean and path.Base.
std::string clean_path(std::string_view p);
std::string base_name(std::string_view p);

}  // namespace tmpl
