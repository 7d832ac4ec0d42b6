/*
 * Translates between a live session's JSON texts and typed values. Incoming text passes a bracket
 * count before it is parsed, then becomes an eof, a config or unknown; outgoing words become
 * compact JSON. Malformed input is reported through the returned fields rather than by an
 * exception, and no state is kept between calls.
 */
#include "server/live_protocol.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "audio/live_resampler.h"

using nlohmann::json;

namespace {

// Seconds rounded to the millisecond, as clients show them.
double rounded(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

// Whether the arrays and objects of a JSON text nest deeper than max_depth, counted by their
// brackets outside strings, before any of it is parsed.
bool nested_deeper_than(const std::string& text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string early.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Opening brackets count before the comparison: at max_depth 8, eight nested levels pass and
      // the ninth stops the scan.
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

live_text read_live_text(const std::string& text) {
  live_text message;
  if (nested_deeper_than(text, live_max_text_depth)) return message;
  const json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return message;
  // The value of "eof" is not looked at, and the key wins over a "config" in the same object.
  if (parsed.contains("eof")) {
    message.kind = live_text_kind::eof;
    return message;
  }
  const auto config = parsed.find("config");
  // A config that is not an object, such as {"config": 1}, stays unknown.
  if (config == parsed.end() || !config->is_object()) return message;
  message.kind = live_text_kind::config;
  const auto rate = config->find("sample_rate");
  if (rate == config->end()) return message;
  message.has_sample_rate = true;
  // Returns with has_sample_rate set but sample_rate_valid false, so a rate of the wrong type is
  // distinct from none given.
  if (!rate->is_number()) return message;
  message.sample_rate = rate->get<double>();
  message.sample_rate_valid =
      message.sample_rate >= live_min_rate && message.sample_rate <= live_max_rate;
  return message;
}

std::string partial_message(const std::string& words) {
  // Invalid UTF-8 in the words is replaced by U+FFFD instead of making dump throw.
  return json{{"partial", words}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string result_message(const std::vector<live_word>& words, const std::string& text) {
  // Made an array explicitly, so that an utterance without words gives "result":[] and not null.
  json result = json::array();
  for (const live_word& w : words) {
    result.push_back(json{{"conf", rounded(w.conf)},
                          {"end", rounded(w.end)},
                          {"start", rounded(w.start)},
                          {"word", w.word}});
  }
  return json{{"result", result}, {"text", text}}.dump(-1, ' ', false,
                                                       json::error_handler_t::replace);
}
