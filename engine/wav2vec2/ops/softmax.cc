/*
 * Normalises a matrix in place, row by row, each row in three vectorisable passes.
 */
#include "engine/wav2vec2/ops/softmax.h"

#include "engine/wav2vec2/ops/vector_clones.h"
#include "engine/wav2vec2/ops/vector_math.h"

namespace velmora::wav2vec2 {

namespace {

VELMORA_VECTOR_CLONES
void softmax_row(int n, float* x) {
  float top = x[0];
#pragma omp simd reduction(max : top)
  for (int i = 0; i < n; ++i) top = x[i] > top ? x[i] : top;
  float sum = 0;
#pragma omp simd reduction(+ : sum)
  for (int i = 0; i < n; ++i) {
    // Subtracting the maximum keeps finite inputs at or below 0, so the sum is about 1 or more:
    // {1, 3} gives 0.135 + 1.
    x[i] = exp_approx(x[i] - top);
    sum += x[i];
  }
  const float inverse = 1.0f / sum;
#pragma omp simd
  for (int i = 0; i < n; ++i) x[i] *= inverse;
}

}  // namespace

void softmax_rows(int rows, int cols, float* x, int ld) {
  // softmax_row reads x[0] before looping.
  if (cols <= 0) return;
  for (int r = 0; r < rows; ++r) softmax_row(cols, x + static_cast<size_t>(r) * ld);
}

}  // namespace velmora::wav2vec2
