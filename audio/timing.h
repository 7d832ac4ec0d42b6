// Engine times (10 ms units) as text, as sample indices, and as a stereo speaker guess.
#ifndef VELMORA_AUDIO_TIMING_H_
#define VELMORA_AUDIO_TIMING_H_

#include <cstdint>
#include <string>
#include <vector>

// "HH:MM:SS.mmm", or "HH:MM:SS,mmm" with comma; hours take as many digits as they need.
std::string format_timestamp(int64_t t, bool comma);

// Engine time t in seconds (t * 0.01).
double engine_time_to_seconds(int64_t t);

// Index of the sample at time t, clamped to [0, n_samples - 1] (0 for an empty sequence).
int32_t time_to_sample_index(int64_t t, int32_t n_samples, int32_t sample_rate);

// The speaker rule: segments get a speaker label when diarizing was asked for and the upload
// gave its left and right channels.
bool speakers_known(bool diarize, const std::vector<std::vector<float>>& channels);

// Which channel of channels[0] (left) and channels[1] (right) is louder over t0..t1:
// "0", "1" or "?" with id_only, otherwise "(speaker 0)" and so on.
std::string estimate_speaker(const std::vector<std::vector<float>>& channels, int64_t t0,
                             int64_t t1, bool id_only);

#endif  // VELMORA_AUDIO_TIMING_H_
