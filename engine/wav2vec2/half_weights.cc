/*
 * Rounds a model's weight matrices to bfloat16 and totals their bytes. Biases and norm weights are
 * left out, because the forward pass reads those from the model in either precision.
 */
#include "engine/wav2vec2/half_weights.h"

#include "engine/wav2vec2/ops/matmul_bf16.h"

namespace velmora::wav2vec2 {

namespace {

std::vector<uint16_t> half_of(const std::vector<float>& w, size_t* bytes) {
  *bytes += w.size() * sizeof(uint16_t);
  return bf16_copy(w.data(), w.size());
}

}  // namespace

std::shared_ptr<const half_weights> make_half_weights(const wav2vec2_model& model) {
  auto half = std::make_shared<half_weights>();
  size_t bytes = 0;
  for (const feature_conv_weights& conv : model.feature_convs) {
    // The empty entry keeps convs aligned with feature_convs: the forward pass indexes both with
    // the same l, and takes the bfloat16 path only under this same in_channels test.
    half->convs.push_back(conv.in_channels > 1 ? half_of(conv.weight, &bytes)
                                               : std::vector<uint16_t>());
  }
  half->projection = half_of(model.projection_weight, &bytes);
  for (const encoder_layer_weights& layer : model.layers) {
    half_layer_weights h;
    h.qkv = half_of(layer.qkv_weight, &bytes);
    h.out = half_of(layer.out_weight, &bytes);
    h.ffn_in = half_of(layer.ffn_in_weight, &bytes);
    h.ffn_out = half_of(layer.ffn_out_weight, &bytes);
    half->layers.push_back(std::move(h));
  }
  half->head = half_of(model.head_weight, &bytes);
  half->bytes = bytes;
  return half;
}

}  // namespace velmora::wav2vec2
