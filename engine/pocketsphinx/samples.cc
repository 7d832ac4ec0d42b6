#include "engine/pocketsphinx/samples.h"

#include "engine/pcm16.h"

namespace velmora {
namespace pocketsphinx {
namespace {

// The dither's sequence: a linear congruential generator, one step per sample.
constexpr uint32_t kMultiplier = 1664525u;
constexpr uint32_t kIncrement = 1013904223u;

// The generator's state after steps steps from seed, in O(log steps): the step x -> a x + c
// composed with itself by squaring.
uint32_t advance(uint32_t seed, uint64_t steps) {
  uint32_t a = kMultiplier, c = kIncrement;  // the step applied 2^k times
  uint32_t total_a = 1, total_c = 0;         // the steps taken so far
  while (steps > 0) {
    if (steps & 1) {
      total_a *= a;
      total_c = total_c * a + c;
    }
    c = c * a + c;
    a *= a;
    steps >>= 1;
  }
  return total_a * seed + total_c;
}

}  // namespace

std::vector<int16_t> to_pcm16(const float* samples, size_t n_samples, int64_t position) {
  std::vector<int16_t> pcm = sixteen_bit_samples(samples, n_samples);
  uint32_t seed = advance(1, static_cast<uint64_t>(position < 0 ? 0 : position));
  for (size_t i = 0; i < n_samples; ++i) {
    seed = seed * kMultiplier + kIncrement;
    if (pcm[i] >= -1 && pcm[i] <= 1) {
      // Near-silence gets a dither of one step: stretches of digital silence would otherwise
      // give the recogniser frames of minus infinite energy that drag the cepstral mean of
      // their utterance far from the speech in it.
      const uint32_t r = seed >> 30;
      pcm[i] = static_cast<int16_t>(r == 0 ? -1 : r == 3 ? 1 : 0);
    }
  }
  return pcm;
}

}  // namespace pocketsphinx
}  // namespace velmora
