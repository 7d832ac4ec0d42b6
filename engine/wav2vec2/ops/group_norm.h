// The base models' GroupNorm after the first convolution, with one group per channel: each
// channel is normalised over every frame of the window. The window's frames are computed in
// tiles, so the statistics are gathered over all tiles first (one pass of the cheap first
// convolution) and applied in a second pass as a per-channel scale and shift.
#ifndef VELMORA_ENGINE_WAV2VEC2_OPS_GROUP_NORM_H_
#define VELMORA_ENGINE_WAV2VEC2_OPS_GROUP_NORM_H_

#include <cstdint>
#include <vector>

namespace velmora::wav2vec2 {

// Per-channel running sums, in double: a 30 s window has 96 000 frames per channel.
struct channel_statistics {
  int64_t count = 0;
  std::vector<double> sum;
  std::vector<double> squares;
};

// Starts statistics over `channels` channels.
void reset_statistics(int channels, channel_statistics* stats);

// Adds `rows` frames of x [rows × channels], row r at x + r * channels.
void accumulate_statistics(int rows, const float* x, channel_statistics* stats);

// scale[c] = weight[c] / sqrt(var_c + eps), shift[c] = bias[c] - mean_c * scale[c], so that the
// normalised value is x * scale + shift.
void group_norm_scale_shift(const channel_statistics& stats, const float* weight, const float* bias,
                            float eps, float* scale, float* shift);

// x = x * scale + shift per channel, for `rows` frames in place.
void apply_scale_shift(int rows, int channels, const float* scale, const float* shift, float* x);

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_OPS_GROUP_NORM_H_
