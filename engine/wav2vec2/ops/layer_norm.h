// Layer normalisation over the channels of each frame (channels-last rows).
#ifndef VELMORA_ENGINE_WAV2VEC2_OPS_LAYER_NORM_H_
#define VELMORA_ENGINE_WAV2VEC2_OPS_LAYER_NORM_H_

namespace velmora::wav2vec2 {

// For each of `rows` rows of `cols` values (row r at x + r * ld):
// y = (x - mean) / sqrt(var + eps) * weight + bias, with the population variance. weight and
// bias may both be null (no affine: data2vec-audio's positional layers). y may be x.
void layer_norm(int rows, int cols, const float* x, int ld, const float* weight, const float* bias,
                float eps, float* y, int ldy);

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_OPS_LAYER_NORM_H_
