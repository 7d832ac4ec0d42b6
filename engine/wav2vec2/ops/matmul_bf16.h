// Linear maps with bfloat16 weights, on oneDNN's matrix product for processors with AVX-512's
// bfloat16 dot products (and its slower emulation elsewhere): twice the single-precision rate on
// the model's shapes here, at bfloat16's 8-bit mantissa for the weights and the inputs, the sums
// kept in single precision. For what may be approximate (a live partial); every answer the
// reference is checked against runs in single precision (matmul.h).
#ifndef VELMORA_ENGINE_WAV2VEC2_OPS_MATMUL_BF16_H_
#define VELMORA_ENGINE_WAV2VEC2_OPS_MATMUL_BF16_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/wav2vec2/ops/matmul.h"

namespace velmora::wav2vec2 {

// Whether this processor has AVX-512's bfloat16 dot products, as oneDNN sees it: without them
// oneDNN emulates the products (or, below AVX-512, has only reference loops), which would cost
// more than single precision, so the half-precision path is not taken.
bool fast_bf16_products();

// n floats rounded to bfloat16 (to nearest, ties to even), as their upper 16 bits.
std::vector<uint16_t> bf16_copy(const float* x, size_t n);

// c = a · b (+ c when accumulate) with a [m × k] in bfloat16 (rows lda apart) and b [k × n] in
// bfloat16, row-major and dense: matmul() (matmul.h) at half precision.
void matmul_bf16(int m, int n, int k, const uint16_t* a, int lda, const uint16_t* b, out_matrix c,
                 bool accumulate);

// Rows of x rounded to bfloat16 into out, n values each, dense.
void round_rows_bf16(int rows, int n, const_matrix x, uint16_t* out);

// y = x · wᵀ + bias for `rows` frames, as linear() (matmul.h) but with w [out × in] in
// bfloat16 and x rounded to bfloat16 into *scratch on the way. With accumulate, y += x · wᵀ +
// bias. Runs on the calling thread (use_one_thread_for_matmuls).
void linear_bf16(int rows, int in, int out, const_matrix x, const uint16_t* w, const float* bias,
                 out_matrix y, bool accumulate, std::vector<uint16_t>* scratch);

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_OPS_MATMUL_BF16_H_
