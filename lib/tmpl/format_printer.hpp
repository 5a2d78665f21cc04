// tmpl/format_printer.hpp (internal to tmpl): the printer that writes one
// operand of print, printf or println under a directive's settings. The
// value writers live in format.cpp; the reading of printf formats, at run
// time or prepared once, in format_scan.cpp.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tmpl/value.hpp"

namespace tmpl::printing {

// A directive's flags, width and precision. For %v, '#' and '+' are kept as
// sharp_v and plus_v (Go syntax, field names) and sharp, plus are cleared.
struct Settings {
    bool plus = false, minus = false, sharp = false, space = false, zero = false;
    bool plus_v = false, sharp_v = false;
    bool has_width = false, has_prec = false;
    int width = 0, prec = 0;
};

// Whether Go's double-quoted form of s is s between quotes: printable
// ASCII other than '"' and '\\'.
inline bool quotes_as_is(std::string_view s) {
    for (char c : s)
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
    return true;
}

// Appends %v of a string, integer or boolean; false (nothing written) for
// the other kinds.
bool append_common_kind(std::string& out, const Value& v);

class Printer {
public:
    explicit Printer(std::string& out) : out_(out) {}

    // v printed by verb under s: one directive's operand.
    void write_operand(const Settings& s, const Value& v, char32_t verb) {
        s_ = s;
        write_operand(v, verb);
    }
    // Go's "%!(EXTRA T=v, ...)" for arguments no directive used.
    void write_extra(std::span<const Value> rest);
    void print(std::span<const Value> args, bool line);
    void write_default(const Value& v) {
        s_ = Settings{};
        write_operand(v, 'v');
    }

private:
    void fill(int n) {
        if (n > 0) out_.append(static_cast<std::size_t>(n), s_.zero ? '0' : ' ');
    }
    void fill_spaces(int n) {
        if (n > 0) out_.append(static_cast<std::size_t>(n), ' ');
    }
    void write_padded(std::string_view s);
    void write_quoted_padded(std::string_view s, bool ascii);
    void write_space_padded(std::string_view s);
    void write_truncated(std::string_view s);

    void write_operand(const Value& v, char32_t verb);
    void write_value(const Value& v, char32_t verb, int depth);
    void write_misused_verb(const Value& v, char32_t verb);

    void write_boolean(bool b, char32_t verb, const Value& v);
    void write_int(const Value& v, char32_t verb);
    void write_integer(std::uint64_t mag, bool neg, int base, char32_t verb, bool upper);
    void write_code_point(std::uint64_t u);
    void write_float(double d, char32_t verb, const Value& v);
    void write_float_as(double d, char32_t verb, int prec);
    void write_signed_number(char* num, std::size_t n, bool negative);
    void write_complex(const Value& v, char32_t verb);
    void print_text_operand(std::string_view s, char32_t verb, const Value& v);
    void write_hex_bytes(std::string_view s, bool upper);
    void write_pointer(const Value& v, char32_t verb, int depth);
    void write_go_syntax(const Value& v, int depth);

    std::string& out_;
    Settings s_;
};

}  // namespace tmpl::printing
