// The uploaded file of an inference request as samples for the engine.
#ifndef VELMORA_SERVER_UPLOAD_AUDIO_H_
#define VELMORA_SERVER_UPLOAD_AUDIO_H_

#include <cstdint>
#include <string>
#include <vector>

#include "server/http/request.h"

// How an upload becomes samples: the command line's share of it.
struct upload_rules {
  bool convert = false;              // every upload through ffmpeg first (--convert)
  int32_t max_duration_s = 14400;    // longest audio accepted, seconds; 0 = no limit
  bool show_conversion_log = false;  // ffmpeg's banner and log on the console (debug mode)
};

// Samples of one upload, as the engine and the speaker guess take them.
struct upload_audio {
  std::vector<float> samples;                       // mono, the engine's rate, in [-1, 1)
  std::vector<std::vector<float>> channel_samples;  // left and right when diarizing, else empty
};

// Reads upload's bytes as a WAV image, or, with rules.convert, writes them to a temporary file
// that ffmpeg rewrites as WAV, reads that and removes it (on every way out). Audio longer than
// rules.max_duration_s is refused, without decoding more than the limit and a little. ffmpeg's
// banner and log reach the console only with rules.show_conversion_log; a failed conversion
// prints ffmpeg's own reason in one line on standard error. With diarize the audio must be
// stereo and its channels are kept. Returns false with reason set to the cause the client is
// told ("failed to read WAV file", "FFmpeg conversion failed.", ...).
bool read_upload_audio(const form_part& upload, const upload_rules& rules, bool diarize,
                       upload_audio& audio, std::string& reason);

// The answer to audio longer than the limit, in seconds: "audio is longer than the limit of
// <max_duration_s> seconds".
std::string too_long_reason(int32_t max_duration_s);

#endif  // VELMORA_SERVER_UPLOAD_AUDIO_H_
