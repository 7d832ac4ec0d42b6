/*
 * Turns convolutions into matrix products over weights that pack_conv_weight has reordered, with
 * the output channels along each row. conv1d and conv1d_bf16 put the bias into the output first,
 * then add one product per kernel tap, or a single product when neighbouring frames share no
 * input. grouped_conv1d_same also starts from the bias, then for each group gathers a padded copy
 * of its channels, lays out one row per output frame and multiplies tile by tile. The packing must
 * have used the same kernel, channel and group counts as the call that reads it.
 */
#include "engine/wav2vec2/ops/conv1d.h"

#include <algorithm>
#include <cstring>

#include "engine/wav2vec2/ops/matmul.h"
#include "engine/wav2vec2/ops/matmul_bf16.h"
#include "engine/wav2vec2/ops/vector_clones.h"

namespace velmora::wav2vec2 {

void pack_conv_weight(int out, int in_per_group, int kernel, int groups, const float* weight,
                      float* packed) {
  const int out_per_group = out / groups;
  for (int g = 0; g < groups; ++g) {
    float* b = packed + static_cast<size_t>(g) * kernel * in_per_group * out_per_group;
    // With 2 input channels, 4 output channels and kernel 3 in the first group, o = 1, c = 1, j =
    // 2 moves weight[(1 · 2 + 1) · 3 + 2] = weight[11] to b[(2 · 2 + 1) · 4 + 1] = b[21].
    for (int o = 0; o < out_per_group; ++o)
      for (int c = 0; c < in_per_group; ++c)
        for (int j = 0; j < kernel; ++j)
          b[(static_cast<size_t>(j) * in_per_group + c) * out_per_group + o] =
              weight[(static_cast<size_t>(g * out_per_group + o) * in_per_group + c) * kernel + j];
  }
}

namespace {

// The first layer reads one sample per tap: ten multiply-adds per output value, across the
// contiguous output channels.
VELMORA_VECTOR_CLONES
void conv1d_single_channel(int frames_out, int channels, int kernel, int stride, const float* in,
                           const float* packed, const float* bias, float* out) {
  for (int t = 0; t < frames_out; ++t) {
    float* row = out + static_cast<size_t>(t) * channels;
    const float* x = in + static_cast<size_t>(t) * stride;
    if (bias) {
      std::memcpy(row, bias, sizeof(float) * channels);
    } else {
      std::memset(row, 0, sizeof(float) * channels);
    }
    // Tap j meets a single sample, which scales that tap's whole row of packed weights, one weight
    // per output channel.
    for (int j = 0; j < kernel; ++j) {
      const float v = x[j];
      const float* w = packed + static_cast<size_t>(j) * channels;
#pragma omp simd
      for (int c = 0; c < channels; ++c) row[c] += v * w[c];
    }
  }
}

}  // namespace

void conv1d(int frames_out, int in_channels, int out_channels, int kernel, int stride,
            const float* in, const float* packed, const float* bias, float* out) {
  if (frames_out <= 0) return;
  if (in_channels == 1) {
    conv1d_single_channel(frames_out, out_channels, kernel, stride, in, packed, bias, out);
    return;
  }
  const out_matrix c{out, out_channels};
  // A bias already in c must be added to; without one the first product overwrites whatever out
  // held.
  const bool accumulate = bias != nullptr;
  if (bias) put_bias_rows(frames_out, out_channels, bias, c, false);
  // Here the packed taps, stored one after another, act as a single matrix of kernel · in_channels
  // rows. With kernel and stride 2 and 512 channels, frame t reads the 1024 floats from t · 1024.
  if (kernel == stride) {
    matmul(frames_out, out_channels, kernel * in_channels, const_matrix{in, stride * in_channels},
           const_matrix{packed, out_channels}, c, accumulate);
    return;
  }
  // Tap j starts j input rows further on and uses its own block of packed; successive output
  // frames are stride rows apart, so at stride 2 tap 1 reads rows 1, 3, 5 and so on. From the
  // second tap on, products must add to the earlier ones.
  for (int j = 0; j < kernel; ++j) {
    matmul(frames_out, out_channels, in_channels,
           const_matrix{in + static_cast<size_t>(j) * in_channels, stride * in_channels},
           const_matrix{packed + static_cast<size_t>(j) * in_channels * out_channels, out_channels},
           c, accumulate || j > 0);
  }
}

void conv1d_bf16(int frames_out, int in_channels, int out_channels, int kernel, int stride,
                 const float* in, const uint16_t* packed, const float* bias, float* out,
                 std::vector<uint16_t>* scratch) {
  // Needed before the size below: no frames with kernel 3 and stride 5 would make rows_in -2, a
  // huge number once cast to size_t.
  if (frames_out <= 0) return;
  // The last frame starts at row stride · (frames_out - 1) and reads kernel rows: 4 frames with
  // kernel 3 and stride 2 span 9. Rounding them all up front means that overlapping frames share
  // the rounded rows.
  const int rows_in = stride * (frames_out - 1) + kernel;
  scratch->resize(static_cast<size_t>(rows_in) * in_channels);
  round_rows_bf16(rows_in, in_channels, const_matrix{in, in_channels}, scratch->data());
  const out_matrix c{out, out_channels};
  const bool accumulate = bias != nullptr;
  if (bias) put_bias_rows(frames_out, out_channels, bias, c, false);
  const uint16_t* half_in = scratch->data();
  if (kernel == stride) {
    matmul_bf16(frames_out, out_channels, kernel * in_channels, half_in, stride * in_channels,
                packed, c, accumulate);
    return;
  }
  for (int j = 0; j < kernel; ++j) {
    matmul_bf16(frames_out, out_channels, in_channels,
                half_in + static_cast<size_t>(j) * in_channels, stride * in_channels,
                packed + static_cast<size_t>(j) * in_channels * out_channels, c,
                accumulate || j > 0);
  }
}

size_t grouped_conv1d_scratch(int frames, int channels, int groups, int kernel, int tile_rows) {
  const size_t per_group = static_cast<size_t>(channels / groups);
  // These sizes must match how grouped_conv1d_same divides scratch: the padded columns of one
  // group first, the im2col tile right behind them.
  const size_t columns = (static_cast<size_t>(frames) + kernel) * per_group;
  const size_t im2col = static_cast<size_t>(std::min(tile_rows, frames)) * kernel * per_group;
  return columns + im2col;
}

void grouped_conv1d_same(int frames, int channels, int groups, int kernel, const float* x,
                         const float* packed, const float* bias, float* out, int tile_rows,
                         float* scratch) {
  if (frames <= 0) return;
  const int cg = channels / groups;
  const int pad = kernel / 2;
  const int k = kernel * cg;
  // The last output frame reads rows frames - 1 to frames + kernel - 2 of columns, so this many
  // rows cover every read.
  const size_t padded_frames = static_cast<size_t>(frames) + kernel;
  float* columns = scratch;  // one group's input channels, frames padded with zeros
  float* im2col = scratch + padded_frames * cg;
  tile_rows = std::min(tile_rows, frames);

  // The products below always accumulate, so each output row must hold the bias or zeros before
  // the first group.
  for (int t = 0; t < frames; ++t) {
    float* row = out + static_cast<size_t>(t) * channels;
    if (bias) {
      std::memcpy(row, bias, sizeof(float) * channels);
    } else {
      std::memset(row, 0, sizeof(float) * channels);
    }
  }
  for (int g = 0; g < groups; ++g) {
    // In the group's own contiguous columns, output frame t reads the k consecutive floats
    // from columns + t · cg: im2col rows are plain copies.
    std::memset(columns, 0, sizeof(float) * padded_frames * cg);
    // Frame t lands in row t + pad, so output frame t sees input frames t - pad to t - pad +
    // kernel - 1: with kernel 4, t - 2 to t + 1. Rows left at zero are the padding.
    for (int t = 0; t < frames; ++t)
      std::memcpy(columns + (static_cast<size_t>(t) + pad) * cg,
                  x + static_cast<size_t>(t) * channels + static_cast<size_t>(g) * cg,
                  sizeof(float) * cg);
    const float* b = packed + static_cast<size_t>(g) * k * cg;
    for (int t0 = 0; t0 < frames; t0 += tile_rows) {
      const int rows = std::min(tile_rows, frames - t0);
      // Neighbouring rows overlap in all but cg floats, since each output frame moves the window
      // on by one frame.
      for (int r = 0; r < rows; ++r)
        std::memcpy(im2col + static_cast<size_t>(r) * k, columns + static_cast<size_t>(t0 + r) * cg,
                    sizeof(float) * k);
      matmul(rows, cg, k, const_matrix{im2col, k}, const_matrix{b, cg},
             out_matrix{out + static_cast<size_t>(t0) * channels + static_cast<size_t>(g) * cg,
                        channels},
             true);
    }
  }
}

}  // namespace velmora::wav2vec2
