// CTC prefix beam search over a window's logits, scored by a word n-gram model at every word
// boundary: the alternative to greedy decoding (ctc_greedy.h), giving the same word records.
#ifndef VELMORA_ENGINE_WAV2VEC2_CTC_BEAM_SEARCH_H_
#define VELMORA_ENGINE_WAV2VEC2_CTC_BEAM_SEARCH_H_

#include <vector>

#include "engine/wav2vec2/ctc_greedy.h"
#include "engine/wav2vec2/model_config.h"
#include "engine/wav2vec2/word_lm.h"

namespace velmora::wav2vec2 {

// The search's knobs. A prefix's score is ln P(prefix | audio), summed over its alignments,
// plus lm_weight · ln P_lm(word | two words before) + word_bonus for each word it completes;
// every log is natural. The defaults are what bench/wav2vec2-beam chose on the robustness set
// (bench/results.md, "Beam search"): α and β on a grid, the rest where the words stopped changing.
struct beam_search_settings {
  int beam_width = 16;      // prefixes kept from frame to frame (8 already found what 128
                            // did); 1 with lm_weight 0 is greedy decoding on peaky posteriors
  float lm_weight = 0.5f;   // α; 0 leaves the word model out (then none is needed)
  float word_bonus = 2.0f;  // β: offsets the word model's cost of every word it adds
  float unknown_word_log_prob = -30.0f;  // ln P_lm of a word the model lacks (before α), with
                                         // no history after it: below the rarest words the
                                         // model knows (-21.8), so that a misspelling
                                         // never costs less than the word, yet a name the
                                         // acoustics are sure of is kept, not dropped
  float token_cutoff = -9.0f;  // a frame's token whose log posterior lies further than this
                               // below the frame's best is not tried as a next letter
};

// The words of one window's logits (frames × config.vocab_size, as compute_logits gives them)
// by prefix beam search. The blank and the other tokens that are not text (<s>, </s>, <unk>)
// are one blank; "|" ends a word, where the word model scores it (and </s> after the last word,
// at the end of the window). With lm null the search runs on the acoustics and the word bonus
// alone, whatever lm_weight says. Each word's frames
// and probability are those of the best prefix's most likely alignment, as greedy_ctc_words
// defines them: first_frame where its first letter is emitted, last_frame the end of its last
// letter's run, probability the geometric mean of its letters' best posteriors. Thread-safe
// for distinct calls; lm is shared.
std::vector<ctc_word> beam_search_ctc_words(const float* logits, int frames,
                                            const model_config& config, const word_lm* lm,
                                            const beam_search_settings& settings);

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_CTC_BEAM_SEARCH_H_
