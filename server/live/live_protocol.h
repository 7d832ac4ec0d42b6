// The messages of a live session, as clients written for other self-hosted speech servers
// speak them: text messages in (a config, a new utterance, the end of the audio), text
// messages out (the words so far, a finished result), and the WAV header that such clients
// send before the samples when they stream a file as it is.
#ifndef VELMORA_SERVER_LIVE_PROTOCOL_H_
#define VELMORA_SERVER_LIVE_PROTOCOL_H_

#include <cstddef>
#include <string>
#include <vector>

enum class live_text_kind {
  config,  // {"config": {...}}
  eof,     // {"eof" : 1}
  reset,   // {"reset" : 1}: the utterance under way ends here, and the session goes on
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

// What a client's text message asks for: any object with the key "eof" is the end, else any
// with "reset" a reset. Keys of a config other than "sample_rate" are accepted and have no
// effect here. A text nested deeper than live_max_text_depth is not parsed: unknown.
live_text read_live_text(const std::string& text);

struct live_word {
  std::string word;
  double conf = 0;   // [0, 1]
  double start = 0;  // seconds from the session's start
  double end = 0;
};

// {"partial":"..."}
std::string partial_message(const std::string& words);

// {"result":[{"conf":..,"end":..,"start":..,"word":".."},...],"text":"..."}, or {"text":""}
// for an utterance without words: no word list, as other servers answer it, since clients test
// for the list to tell a result with words.
std::string result_message(const std::vector<live_word>& words, const std::string& text);

// The longest RIFF header (up to its data chunk's samples) that a session waits for.
constexpr size_t live_wav_header_limit = 64 * 1024;

enum class live_wav_status {
  not_wav,      // the bytes do not begin a RIFF/WAVE header: plain PCM
  incomplete,   // a header so far, whose data chunk has not begun yet
  pcm,          // a header of 16-bit mono PCM: sample_rate and data_offset hold
  unsupported,  // a header of other audio, or none within live_wav_header_limit: see problem
};

struct live_wav_header {
  live_wav_status status = live_wav_status::not_wav;
  double sample_rate = 0;  // pcm: the format chunk's rate, live_min_rate to live_max_rate
  size_t data_offset = 0;  // pcm: where the samples begin
  std::string problem;     // unsupported: what is wrong, for the close reason
};

// Reads the first bytes of a session's audio as a WAV file's header when they begin with one.
// The chunks before the data chunk are walked by their sizes (LIST and the like skipped); the
// sizes of the RIFF and data chunks are not read, as a file streamed while it is written may
// not know them yet. Fewer than 12 bytes that could still begin "RIFF....WAVE" are incomplete.
live_wav_header read_live_wav_header(const std::string& start);

#endif  // VELMORA_SERVER_LIVE_PROTOCOL_H_
