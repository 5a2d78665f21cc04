// gotemplate/load.hpp: finding template files under a root and parsing a file
// list into a set.
//
// NOTE to thtml and web (published by tcore): this header is stable; it may
// grow, but what is here keeps its meaning.
#pragma once

#include <string>
#include <vector>

#include "gotemplate/template.hpp"

namespace gotemplate {

// Walks root: the root first, then each directory's entries in ascending
// byte order of name, depth first; paths below the root are the parent's
// path and the name joined with "/" and cleaned. Symbolic links are reported
// but never entered (the root included); entries that cannot be read are
// skipped. Returns every reported path whose text ends in suffix, of any
// entry kind (a directory "x.gohtml" is collected too).
std::vector<std::string> walk_template_files(const std::string& root,
                                             std::string_view suffix = ".gohtml");

// Parses files in order into set, each file's whole text named by its base
// name (Go's ParseFiles). Errors (*err, return false):
//   empty list:    "template: no files named in call to ParseFiles"
//                  (html/template says "html/template: ..."; the HTML set
//                  gives its own text)
//   unreadable:    "open PATH: no such file or directory",
//                  "read PATH: is a directory" (Go's os.ReadFile texts)
//   parse error:   "template: NAME:LINE: reason"
bool parse_files(Set& set, const std::vector<std::string>& files, std::string* err);

// Reads a whole file as Go's os.ReadFile; on failure sets *err to Go's text.
bool read_file(const std::string& path, std::string& out, std::string* err);

// Go's path.Clean and path.Base.
std::string clean_path(std::string_view p);
std::string base_name(std::string_view p);

}  // namespace gotemplate
