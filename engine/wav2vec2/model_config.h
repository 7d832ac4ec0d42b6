// What a wav2vec2-family model folder says about its network and its input: the plain record
// that drives the forward pass, read from the folder's config.json, vocab.json and
// preprocessor_config.json. A value this engine does not implement is refused when the model
// loads, with the key and the value named, never discovered at the first frame.
#ifndef VELMORA_ENGINE_WAV2VEC2_MODEL_CONFIG_H_
#define VELMORA_ENGINE_WAV2VEC2_MODEL_CONFIG_H_

#include <string>
#include <vector>

namespace velmora::wav2vec2 {

// The relatives share one forward pass; these are the switches between them.
enum class model_family {
  wav2vec2,        // model_type "wav2vec2", tensors under "wav2vec2."
  hubert,          // "hubert", under "hubert."
  data2vec_audio,  // "data2vec-audio", under "data2vec_audio."
};

// How the convolutional feature encoder normalises (config.json's feat_extract_norm).
enum class conv_norm {
  group,  // GroupNorm (one group per channel, over the window's time axis) after the first
          // convolution only; not frame-local, so the window is one unit
  layer,  // LayerNorm over the channels of each frame after every convolution (data2vec-audio
          // always); frame-local
};

// One layer of the convolutional feature encoder: Conv1d(in -> channels, kernel, stride), no
// padding. in is 1 for the first layer, the previous layer's channels after.
struct conv_layer {
  int channels = 512;
  int kernel = 3;
  int stride = 2;
};

// Every field is what the folder's files say, or, where a key is absent, the default of
// transformers' config class for that model type (the defaults below are Wav2Vec2Config's;
// the reader notes where HubertConfig or Data2VecAudioConfig differ).
struct model_config {
  // --- config.json: which network ---
  model_family family = model_family::wav2vec2;
  std::string model_type = "wav2vec2";      // as written
  std::string tensor_prefix = "wav2vec2.";  // of every weight name but lm_head.*

  // --- config.json: the convolutional feature encoder ---
  std::vector<conv_layer> conv_layers;  // from conv_dim, conv_kernel, conv_stride (7 layers:
                                        // 512 channels; kernels 10,3,3,3,3,2,2; strides 5,2,...)
  bool conv_bias = false;               // the convolutions have a bias
  conv_norm feat_extract_norm = conv_norm::group;
  std::string feat_extract_activation = "gelu";  // only "gelu" (exact erf form); also the
                                                 // positional convolution's activation

  // --- config.json: feature projection ---
  bool feat_proj_layer_norm = true;  // LayerNorm(conv_layers.back().channels) before the
                                     // projection; only HuBERT may turn it off

  // --- config.json: the transformer encoder ---
  int hidden_size = 768;
  int num_hidden_layers = 12;
  int num_attention_heads = 12;  // divides hidden_size
  int intermediate_size = 3072;
  std::string hidden_act = "gelu";    // only "gelu"
  bool do_stable_layer_norm = false;  // true: pre-layer-norm layers and encoder.layer_norm
                                      // after the last one; false: post-layer-norm, with
                                      // encoder.layer_norm before the first
  double layer_norm_eps = 1e-5;       // of the feature projection's and the encoder's
                                      // LayerNorms; the conv stack's norms and data2vec-audio's
                                      // positional ones keep torch's default 1e-5

  // --- config.json: the positional convolution(s), as the forward pass needs them ---
  int num_conv_pos_embeddings = 128;       // as written: wav2vec2/HuBERT the kernel,
                                           // data2vec-audio the number of stacked layers (5)
  int num_conv_pos_embedding_groups = 16;  // groups of every positional convolution
  int pos_conv_layers = 1;           // stacked positional convolutions: 1, or data2vec-audio's 5
  int pos_conv_kernel = 128;         // their kernel: num_conv_pos_embeddings, or data2vec-audio's
                                     // conv_pos_kernel_size (19); padding kernel / 2 on each side,
                                     // and an even kernel's last output frame dropped
  bool pos_conv_weight_norm = true;  // weight-normed (g, v) weight: wav2vec2 and HuBERT;
                                     // data2vec-audio's layers have plain weights, each
                                     // followed by a LayerNorm without affine

  // --- config.json and vocab.json: the CTC head and its alphabet ---
  int vocab_size = 32;                  // rows of lm_head
  int pad_token_id = 0;                 // the CTC blank
  std::vector<std::string> vocabulary;  // id -> token, vocab_size entries as vocab.json spells
                                        // them (upper case); ids it lacks are empty
  std::vector<bool> dropped;  // per id: not text (the blank, <s>, </s>, <unk>, ids vocab.json
                              // lacks); greedy text removes them
  int blank_id = 0;           // = pad_token_id
  int word_delimiter_id = 4;  // the id of "|", which separates words

  // --- preprocessor_config.json: the input ---
  int sampling_rate = 16000;           // only 16000
  bool do_normalize = true;            // zero mean, unit variance per window (eps 1e-7)
  bool return_attention_mask = false;  // whether the model was trained with padding masks
  double padding_value = 0.0;
};

// Reads folder/config.json, folder/vocab.json and folder/preprocessor_config.json into
// *config. Each file is read only when it is a regular file (symbolic links followed) of at
// most 512 KiB, parsed as JSON with a nesting limit and no duplicate keys, and checked: a value
// the engine does not implement, of the wrong type or out of range is refused. On failure
// returns false and sets *error to one line naming the file, the key and the value, e.g.
// "config.json: hidden_act \"relu\" is not implemented".
bool read_model_config(const std::string& folder, model_config* config, std::string* error);

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_MODEL_CONFIG_H_
