// Form fields of an inference request that override decoding settings for that request.
#ifndef VELMORA_SERVER_REQUEST_FIELDS_H_
#define VELMORA_SERVER_REQUEST_FIELDS_H_

#include <cstdint>
#include <string>

#include "server/http/answer.h"
#include "server/settings.h"

// Copies the request's form fields into settings. Throws std::invalid_argument or
// std::out_of_range for a number field that cannot be converted; fields before it stay set.
void apply_request_fields(const http_request& request, decode_settings& settings);

// Leading decimal integer of text (blanks skipped, optional sign, digits, the rest ignored).
// Throws std::invalid_argument("invalid stoi argument") without a digit and
// std::out_of_range("stoi argument out of range") outside the 32-bit range.
int32_t int_field_value(const std::string& text);

// Leading floating-point number of text in the C library's syntax (exponents, hexadecimal
// forms, inf, nan). Throws std::invalid_argument("invalid stof argument") without a number and
// std::out_of_range("stof argument out of range") when the C library reports a range error.
float float_field_value(const std::string& text);

// float_field_value truncated toward zero; a value whose truncation is outside the 32-bit range
// (or NaN) has no integer and throws std::out_of_range("stof argument out of range").
int32_t truncated_float_field_value(const std::string& text);

// True exactly for "true", "1", "yes" and "y".
bool switch_field_value(const std::string& text);

#endif  // VELMORA_SERVER_REQUEST_FIELDS_H_
