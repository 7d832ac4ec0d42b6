// Float samples as 16-bit steps: what the engine's speech detection measures, and what a
// recogniser that reads 16-bit audio starts from.
#ifndef VELMORA_ENGINE_PCM16_H_
#define VELMORA_ENGINE_PCM16_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora {

// One float in [-1, 1) to 16 bits, rounded to the nearest step; out-of-range values are
// clamped and NaN is 0.
int16_t sixteen_bit_sample(float x);

// The same for n_samples samples.
std::vector<int16_t> sixteen_bit_samples(const float* samples, size_t n_samples);

}  // namespace velmora

#endif  // VELMORA_ENGINE_PCM16_H_
