#include "engine/live_decoding.h"

#include <sphinxbase/logmath.h>

#include <algorithm>
#include <sstream>

#include "engine/decoder_state.h"
#include "engine/word_ids.h"

namespace velmora {
namespace {

// The recogniser says whether speech goes on for the last frame it was fed, so audio is fed in
// pieces short enough that a pause between two utterances within one piece is still seen.
constexpr size_t kPieceSamples = 320;  // 20 ms

// The utterance's words from the recogniser's final search; times are the stream's, as the
// recogniser counts the frames that its speech detection cut as well.
utterance_words words_of_utterance(decoder* d) {
  utterance_words words;
  logmath_t* lmath = ps_get_logmath(d->ps);
  for (ps_seg_t* seg = ps_seg_iter(d->ps); seg != nullptr; seg = ps_seg_next(seg)) {
    recognised_word w;
    const char* text = ps_seg_word(seg);
    w.word = text != nullptr ? text : "";
    int sf = 0, ef = 0;
    ps_seg_frames(seg, &sf, &ef);
    w.t0 = std::max(sf, 0);
    w.t1 = std::max<int64_t>(ef + 1, w.t0);
    int32 ascr = 0, lscr = 0, lback = 0;
    w.log_posterior =
        std::min(0.0, logmath_log_to_ln(lmath, ps_seg_prob(seg, &ascr, &lscr, &lback)));
    words.push_back(std::move(w));
  }
  return words;
}

bool end_utterance(decoder* d, std::vector<utterance_words>* ended) {
  d->in_speech = false;
  if (ps_end_utt(d->ps) < 0) return false;
  ended->push_back(words_of_utterance(d));
  return ps_start_utt(d->ps) >= 0;
}

}  // namespace

bool start_live(decoder* d) {
  d->in_speech = false;
  if (ps_start_stream(d->ps) < 0) return false;
  return ps_start_utt(d->ps) >= 0;
}

bool feed_live(decoder* d, const int16_t* samples, size_t n_samples,
               std::vector<utterance_words>* ended) {
  for (size_t at = 0; at < n_samples; at += kPieceSamples) {
    const size_t n = std::min(kPieceSamples, n_samples - at);
    if (ps_process_raw(d->ps, samples + at, n, FALSE, FALSE) < 0) return false;
    const bool speech = ps_get_in_speech(d->ps) != 0;
    if (speech) {
      d->in_speech = true;
    } else if (d->in_speech && !end_utterance(d, ended)) {
      return false;
    }
  }
  return true;
}

bool finish_live(decoder* d, std::vector<utterance_words>* ended) {
  if (!d->in_speech) return true;
  return end_utterance(d, ended);
}

std::string live_partial(decoder* d) {
  if (!d->in_speech) return "";
  int32 score = 0;
  const char* hyp = ps_get_hyp(d->ps, &score);
  if (hyp == nullptr) return "";
  std::istringstream in(hyp);
  std::string word, text;
  while (in >> word) {
    if (is_special_word(word)) continue;
    if (!text.empty()) text += ' ';
    text += base_word(word);
  }
  return text;
}

}  // namespace velmora
