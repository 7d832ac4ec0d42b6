/*
 * Each pass takes one tile of a head's queries through the shared scores buffer: products with
 * every frame's keys, a softmax along each row, then products with the values, written straight
 * into that head's columns of context.
 */
#include "engine/wav2vec2/ops/attention.h"

#include <algorithm>
#include <cstddef>

#include "engine/wav2vec2/ops/matmul.h"
#include "engine/wav2vec2/ops/softmax.h"

namespace velmora::wav2vec2 {

void self_attention(int frames, int hidden, int heads, const float* qkv, float* context,
                    int tile_rows, float* scores) {
  const int head_size = hidden / heads;
  const int ld = 3 * hidden;
  for (int h = 0; h < heads; ++h) {
    const float* q = qkv + static_cast<size_t>(h) * head_size;
    const float* k = q + hidden;
    const float* v = q + 2 * hidden;
    for (int t0 = 0; t0 < frames; t0 += tile_rows) {
      // The last tile may be shorter: 10 frames in tiles of 4 give 4, 4 and 2 rows. tile_rows must
      // be positive, or t0 never advances.
      const int rows = std::min(tile_rows, frames - t0);
      matmul_bt(rows, frames, head_size, const_matrix{q + static_cast<size_t>(t0) * ld, ld},
                const_matrix{k, ld}, out_matrix{scores, frames}, false);
      softmax_rows(rows, frames, scores, frames);
      matmul(rows, head_size, frames, const_matrix{scores, frames}, const_matrix{v, ld},
             out_matrix{
                 context + static_cast<size_t>(t0) * hidden + static_cast<size_t>(h) * head_size,
                 hidden},
             false);
    }
  }
}

}  // namespace velmora::wav2vec2
