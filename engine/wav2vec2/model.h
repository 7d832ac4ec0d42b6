// A wav2vec2-family CTC model in memory: its configuration and its weights, laid out once in the
// order the forward pass reads them. Immutable after loading and shared by every decoder that
// uses it (std::shared_ptr<const wav2vec2_model>); a decoder owns only its scratch buffers.
//
// The layout differs from the file's where the forward pass gains by it:
// - convolution weights are packed per kernel tap as [kernel · in × out] matrices
//   (pack_conv_weight), so that a channels-last convolution is a product over its input rows;
// - the attention's q, k and v projections are one [3 · hidden × hidden] matrix with the
//   queries' head_size^-½ scale folded in, one product per layer instead of three, and the
//   keys' bias left out (softmax cancels it; kept, it costs the scores their precision);
// - the positional convolution's weight normalisation (g, v) is folded into one weight.
// Linear maps keep PyTorch's [out × in] order, which the products read transposed in place.
#ifndef VELMORA_ENGINE_WAV2VEC2_MODEL_H_
#define VELMORA_ENGINE_WAV2VEC2_MODEL_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/wav2vec2/model_config.h"

namespace velmora::wav2vec2 {

// One convolution of the feature encoder, with the normalisation that follows it (if any).
struct feature_conv_weights {
  int in_channels = 1;
  int out_channels = 512;
  int kernel = 10;
  int stride = 5;
  std::vector<float> weight;  // pack_conv_weight's [kernel · in × out]
  std::vector<float> bias;    // [out], or empty (conv_bias false)
  // GroupNorm after the first convolution of "group" models, LayerNorm after every convolution
  // of "layer" models; empty where no normalisation follows.
  std::vector<float> norm_weight;
  std::vector<float> norm_bias;
};

// One positional convolution: grouped, padded to keep the frame count.
struct positional_conv_weights {
  std::vector<float> weight;  // pack_conv_weight's per-group matrices, weight norm folded
  std::vector<float> bias;    // [hidden]
};

// One transformer layer. Names in the comments are the file's, under
// <prefix>encoder.layers.N.
struct encoder_layer_weights {
  std::vector<float> qkv_weight;  // [3 · hidden × hidden]: attention.{q,k,v}_proj.weight
  std::vector<float> qkv_bias;    // [3 · hidden], the keys' part zero
  std::vector<float> out_weight;  // [hidden × hidden]: attention.out_proj
  std::vector<float> out_bias;
  std::vector<float> attention_norm_weight;  // [hidden]: layer_norm
  std::vector<float> attention_norm_bias;
  std::vector<float> ffn_in_weight;  // [intermediate × hidden]: feed_forward.intermediate_dense
  std::vector<float> ffn_in_bias;
  std::vector<float> ffn_out_weight;  // [hidden × intermediate]: feed_forward.output_dense
  std::vector<float> ffn_out_bias;
  std::vector<float> final_norm_weight;  // [hidden]: final_layer_norm
  std::vector<float> final_norm_bias;
};

struct wav2vec2_model {
  model_config config;
  std::string folder;  // where it was loaded from

  std::vector<feature_conv_weights> feature_convs;
  std::vector<float> projection_norm_weight;              // [conv channels], empty without
  std::vector<float> projection_norm_bias;                // feat_proj_layer_norm
  std::vector<float> projection_weight;                   // [hidden × conv channels]
  std::vector<float> projection_bias;                     // [hidden]
  std::vector<positional_conv_weights> positional_convs;  // config.pos_conv_layers of them
  std::vector<float> encoder_norm_weight;                 // [hidden]: encoder.layer_norm
  std::vector<float> encoder_norm_bias;
  std::vector<encoder_layer_weights> layers;
  std::vector<float> head_weight;  // [vocab_size × hidden]: lm_head
  std::vector<float> head_bias;    // [vocab_size]

  size_t weight_bytes = 0;                  // of all the vectors above
  std::vector<std::string> unused_tensors;  // in the file but not read (training-only ones)
};

// Loads the model folder (config.json, vocab.json, preprocessor_config.json, model.safetensors,
// as the hub's snapshots hold them): checks the folder and the configuration, then reads every
// tensor the configuration implies, checking that it is present with its expected shape, F32
// (F16 and BF16 are converted) and finite. The positional convolution's weight norm is accepted
// under both spellings (weight_g / weight_v, or parametrizations.weight.original0 / original1)
// and LayerNorm parameters under the legacy gamma / beta. The file's mapping is released once
// the weights are laid out, so the model costs one copy of its weights. Returns null and sets
// *error to one line naming the problem (the file and tensor where there is one).
std::shared_ptr<const wav2vec2_model> load_wav2vec2_model(const std::string& folder,
                                                          std::string* error);

// What weight_bytes will be once a model of this configuration is loaded: the floats of every
// tensor the forward pass reads, counted from the configuration alone.
size_t expected_weight_bytes(const model_config& config);

// Output frames of the feature encoder (and so of the logits) for a window of `samples`
// samples: 0 when the window is shorter than one frame's receptive field (400 samples for the
// base models).
int output_frames(const model_config& config, size_t samples);

// The fewest samples that give one output frame.
size_t receptive_field(const model_config& config);

// Samples from one output frame's start to the next's: the product of the feature encoder's
// strides (320 for the base models, 20 ms).
size_t samples_per_frame(const model_config& config);

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_MODEL_H_
