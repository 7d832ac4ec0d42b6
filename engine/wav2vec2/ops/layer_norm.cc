#include "engine/wav2vec2/ops/layer_norm.h"

#include <cmath>

#include "engine/wav2vec2/ops/vector_clones.h"

namespace velmora::wav2vec2 {

namespace {

// Two passes over the row (mean, then the squares of the differences from it), summed in
// double: a row whose mean is far from zero loses digits otherwise (a float sum of 1024 values
// near 100 was 1e-4 off once the compiler kept it in one lane, as the sanitizer build does).
VELMORA_VECTOR_CLONES
void normalise_row(int cols, const float* x, const float* weight, const float* bias, float eps,
                   float* y) {
  double sum = 0;
#pragma omp simd reduction(+ : sum)
  for (int c = 0; c < cols; ++c) sum += x[c];
  const float mean = static_cast<float>(sum / cols);
  double squares = 0;
#pragma omp simd reduction(+ : squares)
  for (int c = 0; c < cols; ++c) {
    const double d = x[c] - mean;
    squares += d * d;
  }
  const float inverse = static_cast<float>(1.0 / std::sqrt(squares / cols + eps));
  if (weight) {
#pragma omp simd
    for (int c = 0; c < cols; ++c) y[c] = (x[c] - mean) * inverse * weight[c] + bias[c];
  } else {
#pragma omp simd
    for (int c = 0; c < cols; ++c) y[c] = (x[c] - mean) * inverse;
  }
}

}  // namespace

void layer_norm(int rows, int cols, const float* x, int ld, const float* weight, const float* bias,
                float eps, float* y, int ldy) {
  for (int r = 0; r < rows; ++r)
    normalise_row(cols, x + static_cast<size_t>(r) * ld, weight, bias, eps,
                  y + static_cast<size_t>(r) * ldy);
}

}  // namespace velmora::wav2vec2
