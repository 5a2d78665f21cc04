// Internal helpers shared by the engine's sources (not part of the API).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gotemplate/ast.hpp"
#include "gotemplate/template.hpp"

namespace gotemplate::detail {

// UTF-8 decoding as Go does: invalid bytes give U+FFFD with width 1.
char32_t decode_rune(std::string_view s, std::size_t i, int* width);
void append_rune(std::string& out, char32_t r);
bool is_print(char32_t r);
bool is_letter(char32_t r);
bool is_digit(char32_t r);
bool is_unicode_space(char32_t r);

// strconv.Quote (and %q of a string); max_runes >= 0 truncates first (%.Nq).
std::string quote(std::string_view s, int max_runes = -1, bool ascii = false);
// strconv.Unquote / UnquoteChar; false on syntax error.
bool unquote(std::string_view s, std::string& out);
bool unquote_char(std::string_view s, char quote, char32_t& r, std::string_view& tail);
// "U+0078 'x'" (fmt's %#U).
std::string sharp_u(char32_t r);

// strconv number parsing (base 0 with prefixes and underscores).
bool parse_int(std::string_view s, std::int64_t& out, bool* range_error = nullptr);
bool parse_uint(std::string_view s, std::uint64_t& out, bool* range_error = nullptr);
bool parse_float(std::string_view s, double& out);

// Go's %g / strconv.FormatFloat(f, 'g', -1, 64).
void append_float_g(std::string& out, double d);

// Parse: text as template name into trees (the text's own body under name).
struct ParseResult {
    std::vector<std::unique_ptr<Tree>> trees;  // in definition order; own body last
};
bool parse_text(std::string_view name, std::shared_ptr<const std::string> text,
                const Set& funcs, ParseResult& out, std::string* err);

// Text escapers of the built-in functions html, js, urlquery.
void html_escape(std::string& out, std::string_view s);
void js_escape(std::string& out, std::string_view s);
void query_escape(std::string& out, std::string_view s);

}  // namespace gotemplate::detail
