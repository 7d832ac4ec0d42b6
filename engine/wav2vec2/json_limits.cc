/*
 * Turns text into a JSON object only after it has passed a set of limits. The bytes must be valid
 * UTF-8, then a pass that builds no values checks the nesting, the repeated keys and that the top
 * level is an object. Only after that does a second parse build the value, so text nested too
 * deeply is refused before any tree exists.
 */
#include "engine/wav2vec2/json_limits.h"

#include <set>
#include <vector>

namespace velmora::wav2vec2 {

// On failure *bad_offset is where the faulty sequence starts, not the byte that breaks it: 41 E2
// 28 A1 gives 1, although 28 is at 2. On success it is left alone.
bool is_valid_utf8(const unsigned char* bytes, size_t size, size_t* bad_offset) {
  size_t i = 0;
  while (i < size) {
    const unsigned char c = bytes[i];
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // overlong below U+0800
      if (c == 0xED) high = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // overlong below U+10000
      if (c == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
      // Lands here for a continuation byte without a lead, for C0 and C1, which could only start
      // overlong forms, and for F5 and above.
      if (bad_offset != nullptr) *bad_offset = i;
      return false;
    }
    // The length test comes first, so a sequence cut off by the end of the text is refused before
    // its second byte is read.
    if (size - i < length || bytes[i + 1] < low || bytes[i + 1] > high) {
      if (bad_offset != nullptr) *bad_offset = i;
      return false;
    }
    for (size_t k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) {
        if (bad_offset != nullptr) *bad_offset = i;
        return false;
      }
    }
    i += length;
  }
  return true;
}

std::string printable(std::string_view text, size_t max_bytes) {
  std::string out;
  const bool cut = text.size() > max_bytes;
  for (size_t i = 0; i < text.size() && i < max_bytes; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  if (cut) out += "...";
  return out;
}

namespace {

// A SAX pass that builds nothing: it only follows the nesting and the keys of each open object,
// and stops at the first thing the caller does not accept.
struct json_checker {
  int max_depth = 0;
  std::vector<bool> is_object;              // per open container
  std::vector<std::set<std::string>> keys;  // per open object, innermost last
  bool seen_value = false;
  std::string error;

  bool open(bool object) {
    // With nothing open this is the top level, where only one value may start and it must be an
    // object.
    if (is_object.empty() && (!object || seen_value)) {
      error = "the text is not a JSON object";
      return false;
    }
    seen_value = true;
    // Tested before the push, so max_depth counts the outermost object: with 2, {"a":[1]} passes
    // and {"a":[[1]]} does not.
    if (static_cast<int>(is_object.size()) >= max_depth) {
      error = "nested deeper than " + std::to_string(max_depth) + " levels";
      return false;
    }
    is_object.push_back(object);
    if (object) keys.emplace_back();
    return true;
  }
  bool close() {
    // Arrays have no key set, so the kind must be read before is_object is popped.
    if (is_object.back()) keys.pop_back();
    is_object.pop_back();
    return true;
  }
  bool scalar() {
    if (is_object.empty()) {
      error = "the text is not a JSON object";
      return false;
    }
    return true;
  }

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(nlohmann::json::number_integer_t) { return scalar(); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return scalar(); }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return scalar(); }
  bool string(std::string&) { return scalar(); }
  bool binary(nlohmann::json::binary_t&) { return scalar(); }
  bool start_object(size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(false); }
  bool end_array() { return close(); }
  // Keys arrive only while an object is innermost, so keys.back() is that object's set. The same
  // name in a nested object is accepted: {"a":{"a":1}} passes.
  bool key(std::string& name) {
    if (!keys.back().insert(name).second) {
      error = "the key \"" + printable(name) + "\" appears twice in one object";
      return false;
    }
    return true;
  }
  // The parser's message can quote the input, hence the filtering and the cut at 160 bytes.
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = "not valid JSON: " + printable(e.what(), 160);
    return false;
  }
};

}  // namespace

bool parse_json_object(std::string_view text, int max_depth, nlohmann::json* value,
                       std::string* error) {
  size_t bad = 0;
  if (!is_valid_utf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), &bad)) {
    *error = "not valid UTF-8 at byte " + std::to_string(bad);
    return false;
  }
  try {
    json_checker checker;
    checker.max_depth = max_depth;
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &checker)) {
      *error = checker.error.empty() ? "not valid JSON" : checker.error;
      return false;
    }
    *value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  } catch (const std::exception& e) {  // memory, or a parser fault the checker did not foresee
    *error = std::string("not readable as JSON: ") + printable(e.what(), 160);
    return false;
  }
  // With exceptions turned off, a failed parse yields a discarded value, which is not an object
  // and so ends here too.
  if (!value->is_object()) {
    *error = "the text is not a JSON object";
    return false;
  }
  return true;
}

}  // namespace velmora::wav2vec2
