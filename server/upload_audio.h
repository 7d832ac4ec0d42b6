// The uploaded file of an inference request as samples for the engine.
#ifndef VELMORA_SERVER_UPLOAD_AUDIO_H_
#define VELMORA_SERVER_UPLOAD_AUDIO_H_

#include <string>
#include <vector>

#include "server/http/answer.h"
#include "server/service_state.h"

// Samples of one upload, as the engine and the speaker guess take them.
struct upload_audio {
  std::vector<float> samples;                       // mono, the engine's rate, in [-1, 1)
  std::vector<std::vector<float>> channel_samples;  // left and right when diarizing, else empty
};

// Reads upload's bytes as a WAV image, or, with the server's conversion switch, writes them to
// a temporary file that ffmpeg rewrites as WAV, reads that and removes it (on every way out).
// Audio longer than the server's --max-duration is refused, without decoding more than the
// limit and a little. ffmpeg's banner and log reach the console only in the command line's
// debug mode; a failed conversion prints ffmpeg's own reason in one line on standard error.
// With diarize the audio must be stereo and its channels are kept. Returns false with reason
// set to the cause the client is told ("failed to read WAV file", "FFmpeg conversion
// failed.", ...). Reads only members of state that need no lock.
bool read_upload_audio(const form_part& upload, const service_state& state, bool diarize,
                       upload_audio& audio, std::string& reason);

// The answer to audio longer than the limit, in seconds: "audio is longer than the limit of
// <max_duration_s> seconds".
std::string too_long_reason(int32_t max_duration_s);

#endif  // VELMORA_SERVER_UPLOAD_AUDIO_H_
