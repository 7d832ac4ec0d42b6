// The messages of a live session, as clients written for other self-hosted speech servers
// speak them: text messages in (a config, the end of the audio), text messages out (the words
// so far, a finished result).
#ifndef VELMORA_SERVER_LIVE_PROTOCOL_H_
#define VELMORA_SERVER_LIVE_PROTOCOL_H_

#include <cstddef>
#include <string>
#include <vector>

enum class live_text_kind {
  config,  // {"config": {...}}
  eof,     // {"eof" : 1}
  unknown,
};

struct live_text {
  live_text_kind kind = live_text_kind::unknown;
  bool has_sample_rate = false;    // config: "sample_rate" was given
  double sample_rate = 0;          // config: its value, when it is a number
  bool sample_rate_valid = false;  // config: a number from live_min_rate to live_max_rate
};

// The largest text message a session takes, bytes: a config or an eof is a few dozen. The
// transport refuses a longer one as it arrives (route::max_text_bytes).
constexpr size_t live_max_text_bytes = 4096;

// How deep arrays and objects may nest in a text message: a config is an object in an object,
// and "[[[[..." parsed into a tree costs memory and time out of all proportion to its size.
constexpr int live_max_text_depth = 8;

// What a client's text message asks for. Keys of a config other than "sample_rate" are
// accepted and have no effect here. A text nested deeper than live_max_text_depth is not
// parsed: unknown.
live_text read_live_text(const std::string& text);

struct live_word {
  std::string word;
  double conf = 0;   // [0, 1]
  double start = 0;  // seconds from the session's start
  double end = 0;
};

// {"partial":"..."}
std::string partial_message(const std::string& words);

// {"result":[{"conf":..,"end":..,"start":..,"word":".."},...],"text":"..."}
std::string result_message(const std::vector<live_word>& words, const std::string& text);

#endif  // VELMORA_SERVER_LIVE_PROTOCOL_H_
