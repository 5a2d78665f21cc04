// Go's fmt over Values (print, println, printf, %v), for the built-in
// functions and for escapers that need Go's printing of a value.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "gotemplate/value.hpp"

namespace gotemplate::detail {

void fmt_default(std::string& out, const Value& v);  // fmt.Sprint(v)
void fmt_sprint(std::string& out, std::span<const Value> args);
void fmt_sprintln(std::string& out, std::span<const Value> args);
void fmt_sprintf(std::string& out, std::string_view format, std::span<const Value> args);

}  // namespace gotemplate::detail
