/*
 * Translates between a live session's wire formats and typed values. Incoming JSON text is checked
 * for nesting depth, parsed without exceptions and classified; outgoing words are serialised as
 * compact JSON; the first audio bytes are examined as a possible WAV header. No state is kept
 * between calls, so the session has to pass the WAV reader everything received so far each time.
 * Bad input comes back as a kind or status, and ending the session over it is left to the caller.
 */
#include "server/live/live_protocol.h"

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "audio/live_resampler.h"

using nlohmann::json;

namespace {

// Seconds rounded to the millisecond, as clients show them.
double rounded(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

// Needs at + width within bytes, and width at most 4. The bytes 80 3E 00 00 give 0x3E80, 16000.
uint32_t little_endian(const std::string& bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    // Without the unsigned char cast, a byte from 0x80 up could be sign-extended and set all the
    // higher bits.
    value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// Whether what there is of the first 12 bytes matches "RIFF", any size, "WAVE".
bool may_begin_riff(const std::string& start) {
  static const char riff[] = "RIFF", wave[] = "WAVE";
  // A short or even empty start passes, since nothing in it contradicts a header yet; bytes 4 to
  // 7, the size, are not compared.
  for (size_t i = 0; i < start.size() && i < 12; ++i) {
    if (i < 4 && start[i] != riff[i]) return false;
    if (i >= 8 && start[i] != wave[i - 8]) return false;
  }
  return true;
}

constexpr uint32_t wave_format_pcm = 1;
constexpr uint32_t wave_format_extensible = 0xFFFE;

live_wav_header unsupported(std::string problem) {
  live_wav_header header;
  header.status = live_wav_status::unsupported;
  header.problem = std::move(problem);
  return header;
}

// Whether the arrays and objects of a JSON text nest deeper than max_depth, counted by their
// brackets outside strings, before any of it is parsed.
bool nested_deeper_than(const std::string& text, int max_depth) {
  // With max_depth 8, the ninth bracket open at once ends the scan. Mismatched brackets are left
  // for the parser to reject.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that the quote in \" does not end the string and expose
        // brackets inside it to the count.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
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
  // The kind starts as unknown, so each early return before a kind is set reports the text as not
  // understood.
  if (nested_deeper_than(text, live_max_text_depth)) return message;
  // The false turns parse exceptions off: malformed text yields a discarded value, tested next.
  const json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return message;
  // Only the key's presence counts: {"eof": 0} ends the session too.
  if (parsed.contains("eof")) {
    message.kind = live_text_kind::eof;
    return message;
  }
  if (parsed.contains("reset")) {
    message.kind = live_text_kind::reset;
    return message;
  }
  const auto config = parsed.find("config");
  if (config == parsed.end() || !config->is_object()) return message;
  message.kind = live_text_kind::config;
  const auto rate = config->find("sample_rate");
  if (rate == config->end()) return message;
  message.has_sample_rate = true;
  // A rate given as a string, such as "16000", leaves has_sample_rate true and sample_rate_valid
  // false, which lets the caller tell a bad rate from an absent one.
  if (!rate->is_number()) return message;
  message.sample_rate = rate->get<double>();
  message.sample_rate_valid =
      message.sample_rate >= live_min_rate && message.sample_rate <= live_max_rate;
  return message;
}

std::string partial_message(const std::string& words) {
  // The replace handler substitutes U+FFFD for invalid UTF-8, where the default handler would
  // throw.
  return json{{"partial", words}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string result_message(const std::vector<live_word>& words, const std::string& text) {
  if (words.empty()) {
    return json{{"text", text}}.dump(-1, ' ', false, json::error_handler_t::replace);
  }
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

// Walks the chunks from the beginning on each call. A return of incomplete asks the caller to
// append more bytes and call again.
live_wav_header read_live_wav_header(const std::string& start) {
  live_wav_header header;
  if (!may_begin_riff(start)) return header;
  header.status = live_wav_status::incomplete;
  bool have_format = false;
  // Chunks start after the 12 bytes of RIFF, size and WAVE. A 16-byte format chunk at 12 puts the
  // next chunk at 36; if that is the data chunk, its samples begin at 44.
  size_t at = 12;
  while (at + 8 <= start.size()) {
    const std::string id = start.substr(at, 4);
    const uint32_t size = little_endian(start, at + 4, 4);
    if (id == "data") {
      if (!have_format) return unsupported("a WAV header without a format chunk before its data");
      header.status = live_wav_status::pcm;
      header.data_offset = at + 8;
      return header;
    }
    if (id == "fmt " && !have_format) {
      if (size < 16) return unsupported("a WAV format chunk shorter than 16 bytes");
      // Leaves the status incomplete until the 16 bytes of format fields have arrived.
      if (at + 8 + 16 > start.size()) break;
      uint32_t format = little_endian(start, at + 8, 2);
      const uint32_t channels = little_endian(start, at + 10, 2);
      const uint32_t rate = little_endian(start, at + 12, 4);
      const uint32_t bits = little_endian(start, at + 22, 2);
      // The extensible form names its coding in the first two bytes of its sub-format.
      if (format == wave_format_extensible && size >= 40) {
        // The sub-format begins 24 bytes into the chunk's body, so its first two bytes need 26 to
        // be present.
        if (at + 8 + 26 > start.size()) break;
        format = little_endian(start, at + 32, 2);
      }
      if (format != wave_format_pcm || channels != 1 || bits != 16) {
        return unsupported("WAV audio must be 16-bit mono PCM, not " + std::to_string(channels) +
                           " channels of " + std::to_string(bits) + "-bit samples in format " +
                           std::to_string(format));
      }
      if (rate < live_min_rate || rate > live_max_rate) {
        // The bounds are spelled out in this text, so it must change together with live_min_rate
        // and live_max_rate.
        return unsupported("the WAV header's sample rate " + std::to_string(rate) +
                           " is outside 8000 to 48000");
      }
      header.sample_rate = rate;
      have_format = true;
    }
    // A chunk of odd size is followed by a pad byte.
    at += 8 + static_cast<size_t>(size) + (size % 2);
  }
  // Reached only when no data chunk was found. Testing at as well refuses a chunk whose declared
  // size leads past the limit at once, without waiting for its bytes.
  if (start.size() > live_wav_header_limit || at > live_wav_header_limit) {
    return unsupported("a WAV header without a data chunk in its first 64 KiB");
  }
  return header;
}
