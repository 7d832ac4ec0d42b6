// Live audio at the client's sample rate, turned into the engine's as it arrives: 16-bit
// little-endian PCM in, floats at VELMORA_SAMPLE_RATE out, with no gap or click where one
// piece meets the next.
#ifndef VELMORA_AUDIO_LIVE_RESAMPLER_H_
#define VELMORA_AUDIO_LIVE_RESAMPLER_H_

#include <cstddef>
#include <memory>
#include <vector>

// The rates a live client may send.
constexpr double live_min_rate = 8000;
constexpr double live_max_rate = 48000;

struct live_resampler_state;
struct live_resampler_state_deleter {
  void operator()(live_resampler_state* state) const;
};

struct live_resampler {
  double input_rate = 16000;
  std::unique_ptr<live_resampler_state, live_resampler_state_deleter> state;  // null at 16 kHz
};

// Sets up resampling from rate (live_min_rate to live_max_rate) to the engine's rate. False
// for a rate outside that range or when the resampler cannot be made.
bool open_live_resampler(live_resampler& resampler, double rate);

// Appends the samples of n_bytes of 16-bit little-endian PCM (an even count) to out, at the
// engine's rate. The resampler holds back a few milliseconds, which later pieces or
// flush_live_resampler bring out. False when resampling fails.
bool resample_live(live_resampler& resampler, const unsigned char* pcm, size_t n_bytes,
                   std::vector<float>& out);

// Appends what the resampler still holds, at the end of the audio.
bool flush_live_resampler(live_resampler& resampler, std::vector<float>& out);

#endif  // VELMORA_AUDIO_LIVE_RESAMPLER_H_
