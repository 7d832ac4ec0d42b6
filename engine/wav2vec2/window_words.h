// The words of one window: the forward pass, then the decoder's CTC decoding, greedy or the
// beam search as its record says.
#ifndef VELMORA_ENGINE_WAV2VEC2_WINDOW_WORDS_H_
#define VELMORA_ENGINE_WAV2VEC2_WINDOW_WORDS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "engine/wav2vec2/ctc_greedy.h"
#include "engine/wav2vec2/decoder.h"

namespace velmora::wav2vec2 {

// The words of a window's logits (frames × vocab_size, as compute_logits gives them) by the
// decoder's decoding setting. Reads the decoder's record only.
std::vector<ctc_word> ctc_words(const wav2vec2_decoder& decoder, const float* logits, int frames);

// compute_logits and ctc_words in one: *words holds the window's words, frames counting from
// the window's start. False with *error set when the forward pass refuses the window.
bool window_words(wav2vec2_decoder* decoder, const float* samples, size_t count,
                  std::vector<ctc_word>* words, std::string* error);

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_WINDOW_WORDS_H_
