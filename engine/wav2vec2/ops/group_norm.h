// The base models' GroupNorm after the first convolution, with one group per channel: each
// channel is normalised over every frame of the window. The window's frames are computed in
// tiles, so the statistics are gathered over all tiles first (one pass of the cheap first
// convolution) and applied in a second pass, per channel.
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

// mean[c] and scale[c] = weight[c] / sqrt(var_c + eps), so that the normalised value is
// (x - mean) * scale + bias.
void group_norm_coefficients(const channel_statistics& stats, const float* weight, float eps,
                             float* mean, float* scale);

// x = (x - mean) * scale + bias per channel, for `rows` frames in place. (Folding the mean into
// one shift, x * scale + shift, would cancel digits in channels whose mean is large.)
void apply_group_norm(int rows, int channels, const float* mean, const float* scale,
                      const float* bias, float* x);

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_OPS_GROUP_NORM_H_
