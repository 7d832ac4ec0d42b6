/*
 * Turns the text parts of an inference form into typed decode settings in two steps. The first
 * walks the parts once and only keeps pointers to them; the second runs one setter per table row
 * over the parts found, so conversion errors come up there and not during the walk. Both steps,
 * and the form's field array, share the table's row numbers, which ties the row order here to the
 * count in the header. The number converters throw with fixed texts, while the switch converter
 * accepts any text.
 */
#include "server/handlers/request_fields.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "server/http/request.h"
#include "server/records/number_text.h"

// The texts are ours rather than the standard library's, whose wording differs between
// compilers: clients see them in the 500 answer.
int32_t int_field_value(const std::string& text) {
  int32_t value = 0;
  // The status separates text without a number from a number that doesn't fit, and each gets its
  // own exception type; value is returned only after ok.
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

// The fraction is dropped, not rounded: "1500.9" gives 1500 and "-0.5" gives 0.
int32_t truncated_float_field_value(const std::string& text) {
  const double value = std::trunc(static_cast<double>(float_field_value(text)));
  // Compared as double, which holds both 32-bit limits exactly, and before the cast, since
  // converting an out-of-range value to int32_t is undefined. The test is negated because
  // comparisons with NaN are false, so NaN is refused along with values such as 3e9.
  if (!(value >= std::numeric_limits<int32_t>::min() &&
        value <= std::numeric_limits<int32_t>::max())) {
    throw std::out_of_range("stof argument out of range");
  }
  return static_cast<int32_t>(value);
}

// The match is exact and case-sensitive, so "True", "on" or an empty text means false. A field
// that is sent can therefore switch off a setting that the defaults had on.
bool switch_field_value(const std::string& text) {
  return text == "true" || text == "1" || text == "yes" || text == "y";
}

namespace {

using field_setter = void (*)(const std::string& text, decode_settings& settings);

// One row of the table: the form name and the setter that converts and stores its text. The setter
// is a plain function pointer, so a row's lambda can't capture anything.
struct request_field {
  const char* name;
  field_setter set;
};

// The fields a request may set, in the order they are applied.
const request_field request_fields[] = {
    {"offset_t", [](const std::string& t, decode_settings& s) { s.offset_t = int_field_value(t); }},
    {"offset_n", [](const std::string& t, decode_settings& s) { s.offset_n = int_field_value(t); }},
    {"duration", [](const std::string& t, decode_settings& s) { s.duration = int_field_value(t); }},
    {"max_context",
     [](const std::string& t, decode_settings& s) { s.max_context = int_field_value(t); }},
    {"max_len", [](const std::string& t, decode_settings& s) { s.max_len = int_field_value(t); }},
    {"best_of", [](const std::string& t, decode_settings& s) { s.best_of = int_field_value(t); }},
    {"beam_size",
     [](const std::string& t, decode_settings& s) { s.beam_size = int_field_value(t); }},
    {"audio_ctx", [](const std::string& t,
                     decode_settings& s) { s.audio_ctx = truncated_float_field_value(t); }},
    {"word_thold",
     [](const std::string& t, decode_settings& s) { s.word_thold = float_field_value(t); }},
    {"entropy_thold",
     [](const std::string& t, decode_settings& s) { s.entropy_thold = float_field_value(t); }},
    {"logprob_thold",
     [](const std::string& t, decode_settings& s) { s.logprob_thold = float_field_value(t); }},
    {"debug_mode",
     [](const std::string& t, decode_settings& s) { s.debug_mode = switch_field_value(t); }},
    {"translate",
     [](const std::string& t, decode_settings& s) { s.translate = switch_field_value(t); }},
    {"diarize",
     [](const std::string& t, decode_settings& s) { s.diarize = switch_field_value(t); }},
    {"tinydiarize",
     [](const std::string& t, decode_settings& s) { s.tinydiarize = switch_field_value(t); }},
    {"split_on_word",
     [](const std::string& t, decode_settings& s) { s.split_on_word = switch_field_value(t); }},
    {"no_timestamps",
     [](const std::string& t, decode_settings& s) { s.no_timestamps = switch_field_value(t); }},
    {"language", [](const std::string& t, decode_settings& s) { s.language = t; }},
    {"detect_language",
     [](const std::string& t, decode_settings& s) { s.detect_language = switch_field_value(t); }},
    {"prompt", [](const std::string& t, decode_settings& s) { s.prompt = t; }},
    {"response_format", [](const std::string& t, decode_settings& s) { s.response_format = t; }},
    {"temperature",
     [](const std::string& t, decode_settings& s) { s.temperature = float_field_value(t); }},
    {"temperature_inc",
     [](const std::string& t, decode_settings& s) { s.temperature_inc = float_field_value(t); }},
    {"stream", [](const std::string& t, decode_settings& s) { s.stream = switch_field_value(t); }},
};

// Row i here belongs to fields[i] of the form, so both must have the same length.
static_assert(std::size(request_fields) == request_field_count, "one rule per request field");
// The row "stream" has to stay last: the assertion above checks the number of rows, not which one
// ends the table.
constexpr size_t stream_field = request_field_count - 1;

}  // namespace

// The form points into request.parts and copies no text.
inference_form read_inference_form(const http_request& request) {
  inference_form form;
  for (const form_part& part : request.parts) {
    if (part.name == "file") {
      // Later "file" parts are skipped too, and none is looked up in the table.
      if (form.file == nullptr) form.file = &part;
      continue;
    }
    for (size_t i = 0; i < request_field_count; ++i) {
      // With two "language" parts, "de" then "fr", the pointer stays on "de". A name that matches
      // no row is ignored.
      if (form.fields[i] == nullptr && part.name == request_fields[i].name) form.fields[i] = &part;
    }
  }
  // Without the field this is false, whatever the default settings say.
  form.stream = form.fields[stream_field] != nullptr &&
                switch_field_value(form.fields[stream_field]->content);
  return form;
}

void apply_form_fields(const inference_form& form, decode_settings& settings) {
  for (size_t i = 0; i < request_field_count; ++i) {
    // A field that wasn't sent keeps the value settings came with. If both offset_t and beam_size
    // are malformed, the error is offset_t's, even when beam_size came first in the form.
    if (form.fields[i] != nullptr) request_fields[i].set(form.fields[i]->content, settings);
  }
}

void apply_request_fields(const http_request& request, decode_settings& settings) {
  apply_form_fields(read_inference_form(request), settings);
}
