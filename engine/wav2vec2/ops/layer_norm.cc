#include "engine/wav2vec2/ops/layer_norm.h"

#include <cmath>

#include "engine/wav2vec2/ops/vector_clones.h"

namespace velmora::wav2vec2 {

namespace {

// Two passes over the row (mean, then the squares of the differences from it), as PyTorch's
// reference does in effect: the one-pass E[x²] - mean² loses digits when the mean is large.
VELMORA_VECTOR_CLONES
void normalise_row(int cols, float* x, const float* bias_before, const float* weight,
                   const float* bias, float eps, float* y) {
  if (bias_before) {
#pragma omp simd
    for (int c = 0; c < cols; ++c) x[c] += bias_before[c];
  }
  float sum = 0;
#pragma omp simd reduction(+ : sum)
  for (int c = 0; c < cols; ++c) sum += x[c];
  const float mean = sum / cols;
  float squares = 0;
#pragma omp simd reduction(+ : squares)
  for (int c = 0; c < cols; ++c) {
    const float d = x[c] - mean;
    squares += d * d;
  }
  const float inverse = 1.0f / std::sqrt(squares / cols + eps);
  if (weight) {
#pragma omp simd
    for (int c = 0; c < cols; ++c) y[c] = (x[c] - mean) * inverse * weight[c] + bias[c];
  } else {
#pragma omp simd
    for (int c = 0; c < cols; ++c) y[c] = (x[c] - mean) * inverse;
  }
}

}  // namespace

void layer_norm(int rows, int cols, float* x, int ld, const float* bias_before, const float* weight,
                const float* bias, float eps, float* y, int ldy) {
  for (int r = 0; r < rows; ++r)
    normalise_row(cols, x + static_cast<size_t>(r) * ld, bias_before, weight, bias, eps,
                  y + static_cast<size_t>(r) * ldy);
}

}  // namespace velmora::wav2vec2
