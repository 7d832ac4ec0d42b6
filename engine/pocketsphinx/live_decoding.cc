#include "engine/pocketsphinx/live_decoding.h"

#include <sphinxbase/cmn.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <sstream>

#include "engine/pocketsphinx/decoder_state.h"
#include "engine/pocketsphinx/word_ids.h"

namespace velmora {
namespace pocketsphinx {
namespace {

// The recogniser says whether speech goes on for the last frame it was fed, so audio is fed in
// pieces short enough that a pause between two utterances within one piece is still seen.
constexpr size_t kPieceSamples = 320;  // 20 ms

// The running mean learns from every utterance. One that held no word (a click, a breath, the
// first moments of a microphone's noise after digital silence) would pull it towards what is no
// speech: on a LibriVox clip after a second of near-silence the whole next utterance came out
// wrong. Such an utterance leaves the mean as it found it.
// The running mean as it is now; an empty one when the recogniser keeps none.
running_mean current_mean(decoder* d) {
  running_mean now;
  const cmn_t* cmn = ps_get_feat(d->ps)->cmn_struct;
  if (cmn == nullptr) return now;
  now.mean.assign(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
  now.sum.assign(cmn->sum, cmn->sum + cmn->veclen);
  now.frames = cmn->nframe;
  return now;
}

// Puts back a mean that current_mean took (nothing, for an empty one).
void set_mean(decoder* d, const running_mean& m) {
  cmn_t* cmn = ps_get_feat(d->ps)->cmn_struct;
  if (cmn == nullptr || m.mean.size() != static_cast<size_t>(cmn->veclen)) return;
  std::copy(m.mean.begin(), m.mean.end(), cmn->cmn_mean);
  std::copy(m.sum.begin(), m.sum.end(), cmn->sum);
  cmn->nframe = m.frames;
}

void keep_mean(decoder* d) { d->mean_at_start = current_mean(d); }

void restore_mean(decoder* d) { set_mean(d, d->mean_at_start); }

bool has_word(const utterance_words& words) {
  return std::any_of(words.begin(), words.end(),
                     [](const recognised_word& w) { return !is_special_word(w.word); });
}

bool begin_utterance(decoder* d) {
  d->in_speech = false;
  d->restarted = false;
  d->speech_seen_at = -1;
  if (ps_start_utt(d->ps) < 0) return false;
  keep_mean(d);
  return true;
}

// A session's first utterance is decoded with the mean the model starts from, which audio of
// another kind lies far from (telephone-band speech came out as "hmm there are much hm"). Once
// its opening (kOpeningFrames) has been heard, the utterance begins again on the mean of that
// opening and goes on live (restart_on_opening); one that ends sooner is decoded once more when
// it ends, on its own mean, as the file route decodes each utterance with its own
// (decode_again). Later utterances need neither: the mean they begin with is the speaker's.
// Decoding the whole utterance again when it ends would hold its result and every answer after
// it back by a fifth of its length (1.5 s after a 7 s sentence on one core,
// as long again when 16 sessions share 8 cores), where the opening costs a fifth of a second
// once, while the speaker is still speaking.
constexpr size_t kMaxRedoSamples = 30 * 16000;

// 1.5 s. On the LibriVox clips alone, slowed and in the telephone band (the first utterance
// decides most of their words) the restarted sessions made as many errors as decoding the whole
// utterance again at its end (116 against 118 of 355 words); openings of 0.5, 1 and 2 s made 7
// to 13 more. With white noise under the speech both did badly, the restart worse
// (52 against 42 errors in the 71 words of the joined clips).
constexpr int32 kOpeningFrames = 150;

// Audio fed again before the moment speech was heard: the recogniser's speech detection keeps
// a lead-in of its own (0.3 s) before that moment, and the rest of the audio kept since the
// last utterance (up to kMaxRedoSamples of a quiet start) would cost time to no purpose.
constexpr int64_t kLeadInSamples = 16000;

// Moves words frames earlier: the recogniser's frames to the session's.
void shift_back(utterance_words& words, int64_t frames) {
  for (recognised_word& w : words) {
    w.t0 = std::max<int64_t>(0, w.t0 - frames);
    w.t1 = std::max<int64_t>(w.t0, w.t1 - frames);
  }
}

bool feed_again(decoder* d, const int16_t* samples, size_t n_samples) {
  for (size_t at = 0; at < n_samples; at += kPieceSamples) {
    const size_t n = std::min(kPieceSamples, n_samples - at);
    if (ps_process_raw(d->ps, samples + at, n, FALSE, FALSE) < 0) return false;
  }
  return true;
}

// Begins the session's first utterance again, once kOpeningFrames of it have been heard, on the
// mean of those frames, and feeds it what was heard of it so far; its partials go on from there.
// The running mean starts over from where the utterance found it, so that it counts each frame
// once and is the utterance's own when it ends.
bool restart_on_opening(decoder* d) {
  if (d->mean_learnt || d->restarted) return true;
  const cmn_t* cmn = ps_get_feat(d->ps)->cmn_struct;
  const running_mean& start = d->mean_at_start;
  if (cmn == nullptr || start.sum.size() != static_cast<size_t>(cmn->veclen)) return true;
  const int32 frames = cmn->nframe - start.frames;
  // Past CMN_WIN_HWM frames the recogniser scales its sums down: they no longer tell the
  // opening's mean, and the utterance is decoded again when it ends instead.
  if (frames < kOpeningFrames || start.frames + kOpeningFrames > CMN_WIN_HWM) return true;
  running_mean opening = start;
  for (size_t i = 0; i < opening.mean.size(); ++i) {
    opening.mean[i] = (cmn->sum[i] - start.sum[i]) / static_cast<mfcc_t>(frames);
  }
  // Its words so far are dropped: the same audio follows on the better mean.
  if (ps_end_utt(d->ps) < 0) return false;
  set_mean(d, opening);
  if (ps_start_utt(d->ps) < 0) return false;
  const int64_t from = std::max(d->unsettled_start, d->speech_seen_at - kLeadInSamples);
  // Whole frames, so that the recogniser's frames stay the session's plus frame_shift.
  const size_t kept = d->unsettled.size();
  const size_t n =
      (kept - std::min(kept, static_cast<size_t>(from - d->unsettled_start))) / 160 * 160;
  if (!feed_again(d, d->unsettled.data() + (kept - n), n)) return false;
  d->frame_shift += static_cast<int64_t>(n) / 160;
  d->restarted = true;
  d->mean_learnt = true;
  std::vector<int16_t>().swap(d->unsettled);
  d->unsettled_start = d->session_samples;
  return true;
}

bool decode_again(decoder* d, utterance_words* words) {
  const running_mean learnt = current_mean(d);
  // The recogniser counts the audio fed again as more of the stream: its frames are taken off.
  const int64_t recogniser_at = d->session_samples + d->frame_shift * 160;
  const int64_t shift = (recogniser_at - d->unsettled_start) / 160;
  if (ps_start_utt(d->ps) < 0) return false;
  if (!feed_again(d, d->unsettled.data(), d->unsettled.size())) return false;
  if (ps_end_utt(d->ps) < 0) return false;
  utterance_words again = recognised_words(d);
  set_mean(d, learnt);  // what it learnt the first time, not the same audio counted twice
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
    // An opening of no speech (a long breath, a hum) taught the mean nothing.
    if (d->restarted) d->mean_learnt = false;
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
      if (!d->in_speech) d->speech_seen_at = d->session_samples;
      d->in_speech = true;
      if (!restart_on_opening(d)) return false;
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

}  // namespace pocketsphinx
}  // namespace velmora
