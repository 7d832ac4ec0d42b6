/*
 * Chooses between beam search and greedy decoding for a window's logits; window_words runs the
 * forward pass first and passes its logits and frame count straight to that choice.
 */
#include "engine/wav2vec2/window_words.h"

#include "engine/wav2vec2/ctc_beam_search.h"
#include "engine/wav2vec2/forward.h"

namespace velmora::wav2vec2 {

std::vector<ctc_word> ctc_words(const wav2vec2_decoder& decoder, const float* logits, int frames) {
  const model_config& config = decoder.model->config;
  const word_decoding& d = decoder.decoding;
  if (d.method == ctc_decoding::beam_search)
    return beam_search_ctc_words(logits, frames, config, d.word_model.get(), d.beam);
  return greedy_ctc_words(logits, frames, config);
}

bool window_words(wav2vec2_decoder* decoder, const float* samples, size_t count,
                  std::vector<ctc_word>* words, std::string* error) {
  std::vector<float> logits;
  int frames = 0;
  // Returning here leaves *words as it was; on success its old contents are replaced, not appended
  // to.
  if (!compute_logits(decoder, samples, count, &logits, &frames, error)) return false;
  *words = ctc_words(*decoder, logits.data(), frames);
  return true;
}

}  // namespace velmora::wav2vec2
