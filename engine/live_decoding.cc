#include "engine/live_decoding.h"

#include <sphinxbase/cmn.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <sstream>

#include "engine/decoder_state.h"
#include "engine/word_ids.h"

namespace velmora {
namespace {

// The recogniser says whether speech goes on for the last frame it was fed, so audio is fed in
// pieces short enough that a pause between two utterances within one piece is still seen.
constexpr size_t kPieceSamples = 320;  // 20 ms

// The running mean learns from every utterance. One that held no word (a click, a breath, the
// first moments of a microphone's noise after digital silence) would pull it towards what is no
// speech: on a LibriVox clip after a second of near-silence the whole next utterance came out
// wrong. Such an utterance leaves the mean as it found it.
void keep_mean(decoder* d) {
  const cmn_t* cmn = ps_get_feat(d->ps)->cmn_struct;
  if (cmn == nullptr) return;
  d->mean_at_start.assign(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
  d->sum_at_start.assign(cmn->sum, cmn->sum + cmn->veclen);
  d->frames_at_start = cmn->nframe;
}

void restore_mean(decoder* d) {
  cmn_t* cmn = ps_get_feat(d->ps)->cmn_struct;
  if (cmn == nullptr || d->mean_at_start.size() != static_cast<size_t>(cmn->veclen)) return;
  std::copy(d->mean_at_start.begin(), d->mean_at_start.end(), cmn->cmn_mean);
  std::copy(d->sum_at_start.begin(), d->sum_at_start.end(), cmn->sum);
  cmn->nframe = d->frames_at_start;
}

bool has_word(const utterance_words& words) {
  return std::any_of(words.begin(), words.end(),
                     [](const recognised_word& w) { return !is_special_word(w.word); });
}

bool begin_utterance(decoder* d) {
  d->in_speech = false;
  if (ps_start_utt(d->ps) < 0) return false;
  keep_mean(d);
  return true;
}

// A session's first utterance is decoded with the mean the model starts from, which audio of
// another kind lies far from (telephone-band speech came out as "hmm there are much hm"); once
// it has ended, the mean has learnt from it, and the utterance is decoded once more with that
// mean, as the file route decodes each utterance with its own. Later utterances need no second
// decoding: the mean they begin with is the speaker's.
constexpr size_t kMaxRedoSamples = 30 * 16000;

// Moves words frames earlier: the recogniser's frames to the session's.
void shift_back(utterance_words& words, int64_t frames) {
  for (recognised_word& w : words) {
    w.t0 = std::max<int64_t>(0, w.t0 - frames);
    w.t1 = std::max<int64_t>(w.t0, w.t1 - frames);
  }
}

bool decode_again(decoder* d, utterance_words* words) {
  cmn_t* cmn = ps_get_feat(d->ps)->cmn_struct;
  std::vector<mfcc_t> mean, sum;
  int32 frames = 0;
  if (cmn != nullptr) {
    mean.assign(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
    sum.assign(cmn->sum, cmn->sum + cmn->veclen);
    frames = cmn->nframe;
  }
  // The recogniser counts the audio fed again as more of the stream: its frames are taken off.
  const int64_t recogniser_at = d->session_samples + d->frame_shift * 160;
  const int64_t shift = (recogniser_at - d->unsettled_start) / 160;
  if (ps_start_utt(d->ps) < 0) return false;
  for (size_t at = 0; at < d->unsettled.size(); at += kPieceSamples) {
    const size_t n = std::min(kPieceSamples, d->unsettled.size() - at);
    if (ps_process_raw(d->ps, d->unsettled.data() + at, n, FALSE, FALSE) < 0) return false;
  }
  if (ps_end_utt(d->ps) < 0) return false;
  utterance_words again = recognised_words(d);
  if (cmn != nullptr) {
    // What it learnt the first time, not the same audio counted twice.
    std::copy(mean.begin(), mean.end(), cmn->cmn_mean);
    std::copy(sum.begin(), sum.end(), cmn->sum);
    cmn->nframe = frames;
  }
  d->frame_shift += static_cast<int64_t>(d->unsettled.size()) / 160;
  if (!has_word(again)) return true;
  shift_back(again, shift);
  *words = std::move(again);
  return true;
}

bool end_utterance(decoder* d, std::vector<utterance_words>* ended) {
  if (ps_end_utt(d->ps) < 0) return false;
  utterance_words words = recognised_words(d);
  shift_back(words, d->frame_shift);
  if (!has_word(words)) {
    restore_mean(d);
  } else if (!d->mean_learnt) {
    d->mean_learnt = true;
    // Only when the audio kept holds the whole utterance.
    if (!words.empty() && words.front().t0 * 160 >= d->unsettled_start &&
        !decode_again(d, &words)) {
      return false;
    }
    std::vector<int16_t>().swap(d->unsettled);
  }
  d->unsettled.clear();
  d->unsettled_start = d->session_samples;
  ended->push_back(std::move(words));
  return begin_utterance(d);
}

// Keeps the audio for the first utterance's second decoding, at most its last kMaxRedoSamples.
void keep_unsettled(decoder* d, const int16_t* samples, size_t n) {
  if (d->mean_learnt) return;
  d->unsettled.insert(d->unsettled.end(), samples, samples + n);
  if (d->unsettled.size() > kMaxRedoSamples) {
    const size_t drop = d->unsettled.size() - kMaxRedoSamples;
    d->unsettled.erase(d->unsettled.begin(), d->unsettled.begin() + static_cast<long>(drop));
    d->unsettled_start += static_cast<int64_t>(drop);
  }
}

}  // namespace

bool start_live(decoder* d) {
  if (ps_start_stream(d->ps) < 0) return false;
  return begin_utterance(d);
}

bool feed_live(decoder* d, const int16_t* samples, size_t n_samples,
               std::vector<utterance_words>* ended) {
  for (size_t at = 0; at < n_samples; at += kPieceSamples) {
    const size_t n = std::min(kPieceSamples, n_samples - at);
    keep_unsettled(d, samples + at, n);
    d->session_samples += static_cast<int64_t>(n);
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
