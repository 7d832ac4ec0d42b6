/*
 * Turns a decoder's words into segments in one pass: make_token converts each word to absolute,
 * clamped times, and build_segments gathers tokens until the length limit or the end makes
 * close_segment emit them.
 */
#include "engine/run_results.h"

#include <algorithm>
#include <cmath>

namespace velmora {
namespace {

// exp(-80) is still a normal float, so probability and logprob stay consistent.
constexpr double kMinLogPosterior = -80.0;

run_token make_token(const decoded_word& w, const segment_rules& rules) {
  run_token t;
  t.id = w.id;
  t.text = w.special ? w.text : " " + w.text;
  double logp = std::max(kMinLogPosterior, std::min(0.0, w.log_posterior));
  t.logprob = static_cast<float>(logp);
  t.probability = std::min(1.0f, std::max(0.0f, static_cast<float>(std::exp(logp))));
  // Both ends are held to end_limit, and t1 to at least t0: with offset 100 and limit 130, frames
  // 20 to 35 become 120 to 130.
  t.t0 = std::min(rules.end_limit, rules.frame_offset + w.t0);
  t.t1 = std::max(t.t0, std::min(rules.end_limit, rules.frame_offset + w.t1));
  t.t_dtw = rules.dtw ? t.t0 : -1;
  return t;
}

// Without a word the gathered markers are dropped, so pure silence yields nothing. Either way *s
// is reset for reuse.
void close_segment(run_segment* s, bool has_word, std::vector<run_segment>* out) {
  if (has_word) {
    s->t0 = s->tokens.front().t0;
    s->t1 = s->tokens.back().t1;
    for (const run_token& t : s->tokens) s->t1 = std::max(s->t1, t.t1);
    out->push_back(std::move(*s));
  }
  *s = run_segment();
}

}  // namespace

std::vector<run_segment> build_segments(const decoded_utterance& words,
                                        const segment_rules& rules) {
  std::vector<run_segment> out;
  run_segment current;
  bool current_has_word = false;
  for (const decoded_word& w : words) {
    run_token t = make_token(w, rules);
    const bool is_word = !w.special;
    if (is_word) {
      // The blank counts too: at limit 8, " he was" (7) plus " not" (4) cuts before " not". A
      // single word over the limit stays whole, as a cut needs an earlier word.
      if (rules.max_length > 0 && current_has_word &&
          current.text.size() + t.text.size() > static_cast<size_t>(rules.max_length)) {
        close_segment(&current, current_has_word, &out);
        current_has_word = false;
      }
      current.text += t.text;
      current_has_word = true;
    }
    current.tokens.push_back(std::move(t));
  }
  close_segment(&current, current_has_word, &out);
  return out;
}

}  // namespace velmora
