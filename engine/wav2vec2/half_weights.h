// A bfloat16 copy of a model's matrix products' weights (the feature encoder's convolutions, the
// feature projection, each transformer layer's
// four and the CTC head), for forward passes whose answer may be approximate: a live session's
// partials, decoded again every few tenths of a second, where twice the products' rate buys
// windows twice as long or twice as often. Made once per model, at its first live session, and
// shared by every decoder as the float weights are: 179 MB for the base models.
#ifndef VELMORA_ENGINE_WAV2VEC2_HALF_WEIGHTS_H_
#define VELMORA_ENGINE_WAV2VEC2_HALF_WEIGHTS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/wav2vec2/model.h"

namespace velmora::wav2vec2 {

struct half_layer_weights {
  std::vector<uint16_t> qkv, out, ffn_in, ffn_out;  // as encoder_layer_weights' [out × in]
};

struct half_weights {
  // Per feature convolution, pack_conv_weight's layout; empty for one over samples (the first,
  // which stays in single precision: 0.1 % of the encoder's work).
  std::vector<std::vector<uint16_t>> convs;
  std::vector<uint16_t> projection;  // [hidden × conv channels]
  std::vector<half_layer_weights> layers;
  std::vector<uint16_t> head;  // [vocab_size × hidden]
  size_t bytes = 0;            // of all the vectors above
};

// The model's linear maps rounded to bfloat16.
std::shared_ptr<const half_weights> make_half_weights(const wav2vec2_model& model);

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_HALF_WEIGHTS_H_
