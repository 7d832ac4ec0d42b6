// Greedy CTC decoding of a window's logits into words, with their frames and confidences.
#ifndef VELMORA_ENGINE_WAV2VEC2_CTC_GREEDY_H_
#define VELMORA_ENGINE_WAV2VEC2_CTC_GREEDY_H_

#include <string>
#include <vector>

#include "engine/wav2vec2/model_config.h"

namespace velmora::wav2vec2 {

// One word of a window. Frames count from the window's start, 20 ms each for the base models
// (the frame's audio starts 20 ms · frame into the window and lasts 25 ms).
struct ctc_word {
  std::string text;       // lower case, as the engine's other text
  int first_frame = 0;    // where its first letter is emitted
  int last_frame = 0;     // the last frame of its last letter's run (inclusive)
  float probability = 0;  // geometric mean of its letters' posteriors
};

// Greedy CTC, as transformers' processor decodes: each frame's most likely token, runs of the
// same token collapsed, the blank (pad) and the other special tokens (<s>, </s>, <unk>)
// dropped, the word delimiter "|" separating words. Letters are lower-cased (the base models'
// vocabulary is upper case). A letter's posterior is the largest softmax probability of its
// token over its run's frames; a word's probability is the geometric mean of its letters'.
// CTC emits a letter in about one frame, often a little before its sound ends, so last_frame
// tends to fall early: transformers' word offsets say the same.
std::vector<ctc_word> greedy_ctc_words(const float* logits, int frames, const model_config& config);

// The words joined by single blanks.
std::string words_text(const std::vector<ctc_word>& words);

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_CTC_GREEDY_H_
