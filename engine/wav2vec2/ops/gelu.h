// GELU in its exact form, 0.5·x·(1 + erf(x/√2)), as the models were trained ("gelu" in their
// configs), not the tanh approximation.
#ifndef VELMORA_ENGINE_WAV2VEC2_OPS_GELU_H_
#define VELMORA_ENGINE_WAV2VEC2_OPS_GELU_H_

#include <cstddef>

namespace velmora::wav2vec2 {

// x = gelu(x) for n contiguous values.
void gelu(size_t n, float* x);

// x = gelu(x + bias) for `rows` rows of `cols` values (row r at x + r * ld): a linear map's bias
// and its activation in one pass. bias may be null.
void bias_gelu(int rows, int cols, const float* bias, float* x, int ld);

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_OPS_GELU_H_
