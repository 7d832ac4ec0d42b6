// Softmax over each row, the attention weights of one head.
#ifndef VELMORA_ENGINE_WAV2VEC2_OPS_SOFTMAX_H_
#define VELMORA_ENGINE_WAV2VEC2_OPS_SOFTMAX_H_

namespace velmora::wav2vec2 {

// For `rows` rows of `cols` values (row r at x + r * ld), in place:
// x = exp(x - max) / Σ exp(x - max).
void softmax_rows(int rows, int cols, float* x, int ld);

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_OPS_SOFTMAX_H_
