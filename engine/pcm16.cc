/*
 * Scales floats by 32768 and clamps them to int16_t, sample by sample.
 */
#include "engine/pcm16.h"

#include <algorithm>
#include <cmath>

namespace velmora {

int16_t sixteen_bit_sample(float x) {
  float v = std::isnan(x) ? 0.0f : std::nearbyint(std::min(1.0f, std::max(-1.0f, x)) * 32768.0f);
  // An input of 1.0 scales to 32768, one above int16_t's maximum, and becomes 32767.
  return static_cast<int16_t>(std::min(32767.0f, std::max(-32768.0f, v)));
}

std::vector<int16_t> sixteen_bit_samples(const float* samples, size_t n_samples) {
  std::vector<int16_t> pcm(n_samples);
  for (size_t i = 0; i < n_samples; ++i) pcm[i] = sixteen_bit_sample(samples[i]);
  return pcm;
}

}  // namespace velmora
