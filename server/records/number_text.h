// Decimal numbers read from option values and form fields, with the C library's syntax.
#ifndef VELMORA_SERVER_NUMBER_TEXT_H_
#define VELMORA_SERVER_NUMBER_TEXT_H_

#include <cstdint>
#include <string>

enum class number_status { ok, invalid, out_of_range };

// Skips leading white space, reads an optional sign and decimal digits, ignores the rest
// ("12abc" gives 12). invalid without a leading number; out_of_range outside int32.
number_status parse_int32(const std::string& text, int32_t& value);

// Reads the longest leading float as strtof does (exponents, hexadecimal, inf, nan) and
// ignores the rest. invalid without a leading number; out_of_range when strtof reports a
// range error.
number_status parse_float(const std::string& text, float& value);

#endif  // VELMORA_SERVER_NUMBER_TEXT_H_
