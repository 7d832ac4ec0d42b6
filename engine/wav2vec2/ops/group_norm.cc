/*
 * Normalises channels in two phases that share channel_statistics. reset_statistics fixes the
 * channel count and clears the sums, accumulate_statistics then adds tiles of frames, and
 * group_norm_coefficients turns the totals into a mean and a scale per channel. apply_group_norm
 * comes last, once every tile has been counted, because it overwrites the values it normalises.
 */
#include "engine/wav2vec2/ops/group_norm.h"

#include <cmath>

#include "engine/wav2vec2/ops/vector_clones.h"

namespace velmora::wav2vec2 {

void reset_statistics(int channels, channel_statistics* stats) {
  stats->count = 0;
  stats->sum.assign(channels, 0.0);
  stats->squares.assign(channels, 0.0);
}

namespace {

// Channels are contiguous in a frame, so the loop runs across channels, one vector lane each.
VELMORA_VECTOR_CLONES
void accumulate_row(int channels, const float* x, double* sum, double* squares) {
#pragma omp simd
  for (int c = 0; c < channels; ++c) {
    const double v = x[c];
    sum[c] += v;
    squares[c] += v * v;
  }
}

VELMORA_VECTOR_CLONES
void group_norm_row(int channels, const float* mean, const float* scale, const float* bias,
                    float* x) {
#pragma omp simd
  for (int c = 0; c < channels; ++c) x[c] = (x[c] - mean[c]) * scale[c] + bias[c];
}

}  // namespace

void accumulate_statistics(int rows, const float* x, channel_statistics* stats) {
  // The width comes from the last reset, so rows of x must be exactly that many floats apart.
  const int channels = static_cast<int>(stats->sum.size());
  for (int r = 0; r < rows; ++r)
    accumulate_row(channels, x + static_cast<size_t>(r) * channels, stats->sum.data(),
                   stats->squares.data());
  stats->count += rows;
}

void group_norm_coefficients(const channel_statistics& stats, const float* weight, float eps,
                             float* mean, float* scale) {
  const size_t channels = stats.sum.size();
  // With no frames counted, dividing by 1 gives mean 0 and variance 0 instead of NaN.
  const double n = stats.count > 0 ? static_cast<double>(stats.count) : 1.0;
  for (size_t c = 0; c < channels; ++c) {
    const double m = stats.sum[c] / n;
    // Rounding can leave a constant channel's variance a hair below zero.
    const double var = std::fmax(stats.squares[c] / n - m * m, 0.0);
    mean[c] = static_cast<float>(m);
    // Values 1 and 3 give sum 4 and squares 10, so mean 2 and variance 10 / 2 - 4 = 1. A positive
    // eps keeps the scale finite for a constant channel.
    scale[c] = static_cast<float>(weight[c] / std::sqrt(var + eps));
  }
}

void apply_group_norm(int rows, int channels, const float* mean, const float* scale,
                      const float* bias, float* x) {
  for (int r = 0; r < rows; ++r)
    group_norm_row(channels, mean, scale, bias, x + static_cast<size_t>(r) * channels);
}

}  // namespace velmora::wav2vec2
