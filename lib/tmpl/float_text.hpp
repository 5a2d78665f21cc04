// tmpl/float_text.hpp: the digits of a float64 in the forms printf writes:
// decimal (%e %f %g, shortest or to a precision, on std::to_chars), Go's
// binary-exponent form (%b) and the hexadecimal mantissa form (%x), and the
// '#' form of each.
#pragma once

#include <cstddef>
#include <string>

namespace tmpl {

// "4503599627370496p-52": decimal mantissa, 'p', binary exponent. d >= 0.
void append_binary_exponent(std::string& out, double d);
// "0x1.8p+01": a leading 1, prec hex digits (-1: as few as exact, rounding
// half to even otherwise), an exponent of two digits at least. d >= 0.
void append_hex_float(std::string& out, double d, int prec, bool upper);
// |d| as verb (e E f F g G) with precision prec (-1: shortest; %g's
// shortest form takes an exponent below -4 or from 6 up). d is finite.
void append_decimal(std::string& out, double d, char32_t verb, int prec);
// The '#' form of the text at num[from...] written for verb and prec (-1:
// none): a decimal point always (%b excepted); %g and %G keep trailing
// zeros up to prec significant digits (6 without a precision), and the
// shortest %x four hex digits after the point.
void append_alternate_form(std::string& num, std::size_t from, char32_t verb, int prec);

}  // namespace tmpl
