// tmpl/format.hpp: printing values as Go's fmt package prints them — the
// engine's print, printf and println, and the default form an action writes.
//
//   std::string out;
//   tmpl::format_printf(out, "%5.2f|%q|%v", args);   // args: std::span<const Value>
//   tmpl::format_print(out, args);    // fmt.Sprint: a space between two operands
//                                     // when neither is a string
//   tmpl::format_println(out, args);  // fmt.Sprintln: spaces always, then "\n"
//   tmpl::format_value(out, v);       // %v of one value ("{a b}", "map[k:v]",
//                                     // "[1 2]", "<nil>")
//
// A format known ahead of its arguments (a constant in a template) is read
// once; each call then only prints the operands, with the same output as
// format_printf:
//   auto f = tmpl::prepare_format("%5.2f|%q");
//   if (f) tmpl::format_prepared(out, *f, args);
//
// Every verb, flag, width, precision and argument index that `go doc fmt`
// documents is handled over the value kinds of tmpl/value.hpp: records
// print field values in order ("{x 1}"; %+v adds names "{A:x B:1}"), maps in
// ascending key order, lists element by element with the verb applied to
// each element (%d of a list: "[1 2]"), nil as "<nil>", nil pointers as
// "<nil>" (%v) or "0x0" (%p, %x). Numbers go through std::to_chars. Misuse is
// written inline in Go's forms, never an error of the call:
//   "%!d(string=x)"  wrong verb (flags, width and precision kept for the value)
//   "%!d(MISSING)"   too few arguments
//   "%!(EXTRA int=1, string=a)"   arguments left over
//   "%!(BADINDEX)", "%!(BADWIDTH)", "%!(BADPREC)", "%!(NOVERB)"
// Pointers print as addresses in Go; here a non-nil pointer prints as the
// record it points to with a leading '&' ("&{x 1}"), as %v does for a pointer
// to a struct at the top level.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tmpl/value.hpp"

namespace tmpl {


void format_printf(std::string& out, std::string_view format, std::span<const Value> args);

// A printf format read once (literal runs and directives).
class PreparedFormat;
struct PreparedFormatDeleter {
    void operator()(const PreparedFormat* f) const;
};
using PreparedFormatPtr = std::unique_ptr<const PreparedFormat, PreparedFormatDeleter>;
// nullptr only for a format longer than 16 MiB (read on each call then).
PreparedFormatPtr prepare_format(std::string_view format);
void format_prepared(std::string& out, const PreparedFormat& format, std::span<const Value> args);
void format_print(std::string& out, std::span<const Value> args);
void format_println(std::string& out, std::span<const Value> args);
void format_value(std::string& out, const Value& v);

// %T of a value: its Go type name ("int", "map[string]interface {}",
// "<nil>" for nil).
std::string_view type_name(const Value& v);

}  // namespace tmpl
