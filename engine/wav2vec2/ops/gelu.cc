/*
 * Applies the activation in place over contiguous runs. bias_gelu steps from row to row by ld,
 * leaving any values beyond cols untouched, and uses the plain run when there is no bias.
 */
#include "engine/wav2vec2/ops/gelu.h"

#include "engine/wav2vec2/ops/vector_clones.h"
#include "engine/wav2vec2/ops/vector_math.h"

namespace velmora::wav2vec2 {

namespace {

constexpr float kInverseSqrt2 = 0.70710678118654752f;

VELMORA_VECTOR_CLONES
void gelu_run(size_t n, float* x) {
#pragma omp simd
  for (size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + erf_approx(x[i] * kInverseSqrt2));
}

VELMORA_VECTOR_CLONES
void bias_gelu_run(int n, const float* bias, float* x) {
#pragma omp simd
  for (int i = 0; i < n; ++i) {
    // The biased value is needed twice, as the factor and inside erf, so it is formed before x[i]
    // is overwritten.
    const float v = x[i] + bias[i];
    x[i] = 0.5f * v * (1.0f + erf_approx(v * kInverseSqrt2));
  }
}

}  // namespace

void gelu(size_t n, float* x) { gelu_run(n, x); }

void bias_gelu(int rows, int cols, const float* bias, float* x, int ld) {
  for (int r = 0; r < rows; ++r) {
    float* row = x + static_cast<size_t>(r) * ld;
    if (bias) {
      bias_gelu_run(cols, bias, row);
    } else {
      gelu_run(cols, row);
    }
  }
}

}  // namespace velmora::wav2vec2
