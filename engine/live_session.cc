/*
 * Starts a decoder on a model, then on request flattens the utterances gathered in the session
 * into one word list and a space-joined text.
 */
#include "engine/live_session.h"

#include <algorithm>
#include <cmath>

namespace velmora {

live_session* begin_live_session(const model_ref& model, const velmora_live_params& params,
                                 std::string* error) {
  decoder_setup setup;
  setup.live = true;
  setup.end_silence_ms = std::max(100, params.end_silence_ms);
  std::unique_ptr<live_session> s(new live_session);
  s->model = model;
  s->decoder = make_decoder(*model, setup, error);
  if (!s->decoder) return nullptr;
  if (!s->decoder->start(utterance_start{})) {
    *error = "the recogniser cannot begin a stream";
    return nullptr;
  }
  // The caller now owns the session; the failure returns above free it.
  return s.release();
}

void collect_live_result(live_session* s) {
  s->result.clear();
  s->result_text.clear();
  for (const decoded_utterance& utterance : s->ended) {
    for (const decoded_word& w : utterance) {
      if (w.special) continue;
      live_result_word word;
      word.word = w.text;
      // Clamping the logarithm to [-80, 0] keeps the result within (0, 1]: 0.2 gives 1, -200 about
      // 1.8e-35.
      word.probability =
          static_cast<float>(std::exp(std::max(-80.0, std::min(0.0, w.log_posterior))));
      word.t0 = w.t0;
      word.t1 = w.t1;
      if (!s->result_text.empty()) s->result_text += ' ';
      s->result_text += word.word;
      s->result.push_back(std::move(word));
    }
  }
  // Emptied so that the next call doesn't collect these utterances again.
  s->ended.clear();
}

}  // namespace velmora
