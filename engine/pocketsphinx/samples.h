// The samples that pocketsphinx's front end reads: 16 bits, with digital silence dithered.
#ifndef VELMORA_ENGINE_POCKETSPHINX_SAMPLES_H_
#define VELMORA_ENGINE_POCKETSPHINX_SAMPLES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora {
namespace pocketsphinx {

// Floats in [-1, 1) to 16-bit samples, rounded to the nearest step; out-of-range values are
// clamped and NaN is silence. Samples of at most one step either way (silence) are replaced by
// a dither of -1, 0 or 1 from a fixed sequence, in which sample i of the buffer takes place
// position + i: the same samples at the same place come out the same every time, whether they
// are converted at once or piece by piece.
std::vector<int16_t> to_pcm16(const float* samples, size_t n_samples, int64_t position = 0);

}  // namespace pocketsphinx
}  // namespace velmora

#endif  // VELMORA_ENGINE_POCKETSPHINX_SAMPLES_H_
