// Form fields of an inference request that override decoding settings for that request.
#ifndef VELMORA_SERVER_REQUEST_FIELDS_H_
#define VELMORA_SERVER_REQUEST_FIELDS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/http/request.h"
#include "server/records/settings.h"

// The form fields a request may set, in the order they are applied: the order decides which
// error a request with several malformed numbers gets.
constexpr size_t request_field_count = 24;

// What the server reads of an inference request's form, found in one walk over its parts; the
// first part of a name counts. Nothing is converted yet.
struct inference_form {
  const form_part* file = nullptr;  // the audio; null when the form has none
  // Asked for server-sent events: read here, before any number is converted, so that a client
  // that asked for events gets a malformed number's error as one.
  bool stream = false;
  std::array<const form_part*, request_field_count> fields{};  // null: not sent
};

// The parts of request's form that the server reads. The pointers are valid as long as request.
inference_form read_inference_form(const http_request& request);

// Copies the form's fields into settings, in field order. Throws std::invalid_argument or
// std::out_of_range for a number field that cannot be converted; fields before it stay set.
void apply_form_fields(const inference_form& form, decode_settings& settings);

// Both of the above.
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
