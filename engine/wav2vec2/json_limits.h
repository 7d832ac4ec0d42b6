// Reading JSON that came with a downloaded model without trusting it: UTF-8 checked, nesting
// bounded (a parser that builds a tree for "[[[[..." a million deep runs out of stack or memory),
// duplicate keys refused (parsers disagree on which one wins), and reasons kept to one
// printable line.
#ifndef VELMORA_ENGINE_WAV2VEC2_JSON_LIMITS_H_
#define VELMORA_ENGINE_WAV2VEC2_JSON_LIMITS_H_

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velmora::wav2vec2 {

// Whether [bytes, bytes + size) is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// past U+10FFFF). When it is not, *bad_offset (when not null) gets the first bad byte's offset.
bool is_valid_utf8(const unsigned char* bytes, size_t size, size_t* bad_offset);

// text made fit for a one-line reason: bytes outside printable ASCII become '?', and text
// longer than max_bytes is cut with "...".
std::string printable(std::string_view text, size_t max_bytes = 64);

// Parses text as a JSON object into *value after checking it: UTF-8, nesting at most max_depth
// arrays and objects deep (the top-level object is depth 1), no object with a key twice. On
// failure returns false and sets *error to one line, e.g. "nested deeper than 8 levels".
bool parse_json_object(std::string_view text, int max_depth, nlohmann::json* value,
                       std::string* error);

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_JSON_LIMITS_H_
