/*
 * Copies the form fields of a request over decode_settings, one named field at a time, through
 * helpers that find the part, convert its text and store the result. A field that is absent leaves
 * the setting as the caller filled it. A bad number throws out of apply_request_fields, and the
 * settings read before it stay changed.
 */
#include "server/request_fields.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "server/http/request.h"
#include "server/number_text.h"

// The texts are ours rather than the standard library's, whose wording differs between
// compilers: clients see them in the 500 answer.
int32_t int_field_value(const std::string& text) {
  int32_t value = 0;
  switch (parse_int32(text, value)) {
    case number_status::invalid:
      throw std::invalid_argument("invalid stoi argument");
    case number_status::out_of_range:
      throw std::out_of_range("stoi argument out of range");
    case number_status::ok:
      break;
  }
  return value;
}

float float_field_value(const std::string& text) {
  float value = 0;
  switch (parse_float(text, value)) {
    case number_status::invalid:
      throw std::invalid_argument("invalid stof argument");
    case number_status::out_of_range:
      throw std::out_of_range("stof argument out of range");
    case number_status::ok:
      break;
  }
  return value;
}

// Drops the fraction towards zero: "1500.7" gives 1500 and "-0.5" gives 0.
int32_t truncated_float_field_value(const std::string& text) {
  const double value = std::trunc(static_cast<double>(float_field_value(text)));
  // The range is tested in the positive and then negated because comparisons with nan are false:
  // nan is refused here, while value < min || value > max would let it reach the cast. A double
  // holds both limits exactly.
  if (!(value >= std::numeric_limits<int32_t>::min() &&
        value <= std::numeric_limits<int32_t>::max())) {
    throw std::out_of_range("stof argument out of range");
  }
  return static_cast<int32_t>(value);
}

// The match is exact, so "True", "on" and an empty text mean false, and no text is an error.
bool switch_field_value(const std::string& text) {
  return text == "true" || text == "1" || text == "yes" || text == "y";
}

namespace {

void read_int(const http_request& request, const char* name, int32_t& field) {
  // The conversion runs before the assignment, so a throw leaves field as it was.
  if (const auto* part = find_form_part(request, name)) field = int_field_value(part->content);
}

void read_float(const http_request& request, const char* name, float& field) {
  if (const auto* part = find_form_part(request, name)) field = float_field_value(part->content);
}

void read_switch(const http_request& request, const char* name, bool& field) {
  // A field that is present can also switch a setting off: "no" writes false over true.
  if (const auto* part = find_form_part(request, name)) field = switch_field_value(part->content);
}

void read_text(const http_request& request, const char* name, std::string& field) {
  // An empty part counts as present and clears the text.
  if (const auto* part = find_form_part(request, name)) field = part->content;
}

}  // namespace

void apply_request_fields(const http_request& request, decode_settings& settings) {
  // The order decides which error a request with several bad numbers gets.
  read_int(request, "offset_t", settings.offset_t);
  read_int(request, "offset_n", settings.offset_n);
  read_int(request, "duration", settings.duration);
  read_int(request, "max_context", settings.max_context);
  read_int(request, "max_len", settings.max_len);
  read_int(request, "best_of", settings.best_of);
  read_int(request, "beam_size", settings.beam_size);
  // Takes a float's syntax, unlike the integers above: "1.5e3" gives 1500 here, where read_int
  // would stop at the point and give 1.
  if (const auto* part = find_form_part(request, "audio_ctx")) {
    settings.audio_ctx = truncated_float_field_value(part->content);
  }
  read_float(request, "word_thold", settings.word_thold);
  read_float(request, "entropy_thold", settings.entropy_thold);
  read_float(request, "logprob_thold", settings.logprob_thold);
  read_switch(request, "debug_mode", settings.debug_mode);
  read_switch(request, "translate", settings.translate);
  read_switch(request, "diarize", settings.diarize);
  read_switch(request, "tinydiarize", settings.tinydiarize);
  read_switch(request, "split_on_word", settings.split_on_word);
  read_switch(request, "no_timestamps", settings.no_timestamps);
  read_text(request, "language", settings.language);
  read_switch(request, "detect_language", settings.detect_language);
  read_text(request, "prompt", settings.prompt);
  read_text(request, "response_format", settings.response_format);
  // Read after the integers: if beam_size and temperature are both "x", the client gets the stoi
  // text.
  read_float(request, "temperature", settings.temperature);
  read_float(request, "temperature_inc", settings.temperature_inc);
  read_switch(request, "stream", settings.stream);
}
