// A decoder of a wav2vec2-family model: the shared immutable model and the scratch that one
// window's forward pass works in. Every activation buffer is allocated once, sized for the
// longest window the decoder accepts, and reused window after window; the pages of a buffer
// become resident only as windows use them, so a decoder that sees 5 s windows costs what 5 s
// need. One decoder runs on one thread at a time; windows run side by side on decoders of
// their own, all sharing the model's single copy of the weights.
#ifndef VELMORA_ENGINE_WAV2VEC2_DECODER_H_
#define VELMORA_ENGINE_WAV2VEC2_DECODER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/wav2vec2/ctc_beam_search.h"
#include "engine/wav2vec2/half_weights.h"
#include "engine/wav2vec2/model.h"
#include "engine/wav2vec2/ops/group_norm.h"
#include "engine/wav2vec2/word_lm.h"

namespace velmora::wav2vec2 {

// Floats allocated and not initialised (so not yet resident).
struct float_buffer {
  std::unique_ptr<float[]> data;
  size_t size = 0;
  float* get() const { return data.get(); }
};

// How the forward pass cuts its work into tiles; fixed when the decoder is made. Larger tiles
// run the matrix products a little faster, smaller ones keep less resident.
struct tile_sizes {
  int feature_frames = 64;    // output frames of the convolutional encoder per tile (1.28 s)
  int attention_rows = 256;   // queries whose scores are held at once
  int ffn_rows = 256;         // frames whose feed-forward activations are held at once
  int positional_rows = 128;  // frames of the positional convolution's im2col at once
};

// How a window's logits become words (window_words.h). Greedy decoding is the default; the
// prefix beam search with pocketsphinx-en-us's word 3-gram made 17 words wrong where greedy made
// 27 on the robustness set, for 0.2 % more decoding time, but left the LibriVox clips as they
// were, and its settings were tuned on that same set (bench/results.md, "Beam search").
enum class ctc_decoding {
  greedy,       // greedy_ctc_words: each frame's most likely token
  beam_search,  // beam_search_ctc_words with `beam` and `word_model`
};

struct word_decoding {
  ctc_decoding method = ctc_decoding::greedy;
  beam_search_settings beam;  // the search's width, α, β and the rest; the defaults are the
                              // values tuned on the robustness set
  // The word model that scores the search's words, shared by every decoder (load_word_lm; the
  // en-us 3-gram of pocketsphinx-en-us). Null: the search runs on the acoustics and the word
  // bonus alone.
  std::shared_ptr<const word_lm> word_model;
};

struct wav2vec2_decoder {
  std::shared_ptr<const wav2vec2_model> model;
  word_decoding decoding;  // set by the caller after make_wav2vec2_decoder; greedy until then
  // When set (by the caller, window by window), the linear maps run on these bfloat16 copies
  // of the model's (ops/matmul_bf16.h): about twice as fast, and approximate. Null: single
  // precision, the answer the reference is checked against.
  const half_weights* half = nullptr;
  size_t max_samples = 0;  // the longest window accepted
  int max_frames = 0;      // its output frames
  tile_sizes tiles;
  std::vector<int> tile_rows;  // per feature convolution: its output frames in one tile

  float_buffer input;       // [max_samples]: the normalised window
  float_buffer conv_even;   // a tile of the even-numbered convolutions' outputs
  float_buffer conv_odd;    // and of the odd-numbered ones'
  float_buffer features;    // [max_frames × conv channels]: the convolutional encoder's output
  float_buffer hidden;      // [max_frames × hidden]: the transformer's state
  float_buffer qkv;         // [max_frames × 3 · hidden]: a layer's queries, keys and values
  float_buffer context;     // [max_frames × hidden]: attention output, positional embedding
  float_buffer scores;      // [attention_rows × max_frames]: one head's scores for a tile
  float_buffer ffn;         // [ffn_rows × intermediate]: a tile's feed-forward activations
  float_buffer positional;  // the positional convolution's gathered columns and im2col tile

  channel_statistics statistics;  // the group norm's, over the whole window
  std::vector<float> norm_mean, norm_scale;
  std::vector<uint16_t> half_rows;  // a product's input rounded to bfloat16, with `half`
};

// A decoder for windows of at most max_window_seconds (the engine cuts audio into windows of
// at most 30 s at its pauses; 32 leaves room for their padding). Null with *error set when the
// window is too short for one frame, a tile has no frame, or the buffers cannot be allocated.
std::unique_ptr<wav2vec2_decoder> make_wav2vec2_decoder(std::shared_ptr<const wav2vec2_model> model,
                                                        double max_window_seconds,
                                                        std::string* error,
                                                        const tile_sizes& tiles = tile_sizes());

// Bytes of scratch the decoder allocated (its resident share is what its windows touched).
size_t scratch_bytes(const wav2vec2_decoder& decoder);

// What scratch_bytes would be for a decoder of a model of this configuration, without making
// one: what one more decoder costs, known before the weights are read. 0 when no decoder could
// be made for such windows.
size_t scratch_bytes_for(const model_config& config, double max_window_seconds,
                         const tile_sizes& tiles = tile_sizes());

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_DECODER_H_
