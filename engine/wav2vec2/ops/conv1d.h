// One-dimensional convolutions over channels-last frames ([frames × channels], a frame's
// channels contiguous), as matrix products: the feature encoder's strided convolutions and the
// encoder's grouped positional convolution. Weights are laid out once when the model loads, in
// the order these products read them (see each function).
#ifndef VELMORA_ENGINE_WAV2VEC2_OPS_CONV1D_H_
#define VELMORA_ENGINE_WAV2VEC2_OPS_CONV1D_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::wav2vec2 {

// PyTorch's Conv1d weight [out][in][kernel] (for groups > 1: [out][in / groups][kernel]) in the
// order the products below read: for each group, a [kernel · in_per_group × out_per_group]
// matrix whose row j · in_per_group + c, column o is weight[g · out_per_group + o][c][j].
void pack_conv_weight(int out, int in_per_group, int kernel, int groups, const float* weight,
                      float* packed);

// out[t][o] = bias[o] + Σ_j Σ_c in[stride · t + j][c] · W[o][c][j] for t < frames_out, no
// padding: the caller hands in the rows [0, stride · (frames_out - 1) + kernel) that these
// frames read. packed is pack_conv_weight's layout (groups 1), bias may be null. in_channels 1
// (the first layer, over samples) runs as a direct loop across the output channels; otherwise
// one product per kernel tap reads the strided input rows in place, or a single product when
// kernel == stride (then a frame's input rows are contiguous).
void conv1d(int frames_out, int in_channels, int out_channels, int kernel, int stride,
            const float* in, const float* packed, const float* bias, float* out);

// conv1d for in_channels > 1 with the packed weight in bfloat16 (ops/matmul_bf16.h): the input
// rows are rounded to bfloat16 into *scratch first, the sums kept in single precision.
void conv1d_bf16(int frames_out, int in_channels, int out_channels, int kernel, int stride,
                 const float* in, const uint16_t* packed, const float* bias, float* out,
                 std::vector<uint16_t>* scratch);

// Scratch floats that grouped_conv1d_same needs for `frames` frames, tiles of tile_rows.
size_t grouped_conv1d_scratch(int frames, int channels, int groups, int kernel, int tile_rows);

// The positional convolution: frames in, frames out, zero padding of kernel / 2 on each side,
// and for an even kernel the extra last frame left out (transformers' SamePad), so
// out[t][o] = bias[o] + Σ_j Σ_c x[t + j - kernel / 2][g(o) · cg + c] · W[o][c][j], cg = channels
// / groups. packed is pack_conv_weight's layout; bias may be null. Each group's padded input
// columns are gathered once, then im2col rows are built tile_rows frames at a time in scratch
// (grouped_conv1d_scratch floats) so that a long window's copy stays small.
void grouped_conv1d_same(int frames, int channels, int groups, int kernel, const float* x,
                         const float* packed, const float* bias, float* out, int tile_rows,
                         float* scratch);

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_OPS_CONV1D_H_
