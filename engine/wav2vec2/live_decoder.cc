#include "engine/wav2vec2/live_decoder.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "engine/pcm16.h"
#include "engine/voice_activity.h"
#include "engine/wav2vec2/forward.h"
#include "engine/wav2vec2/window_decoding.h"

namespace velmora::wav2vec2 {

namespace {

constexpr size_t kFrameSamples = 160;  // the speech detection's 10 ms frames at 16 kHz
// Speech begins after this many speech frames in a row (split_at_pauses drops shorter runs).
constexpr int kSpeechOnsetFrames = 5;
// Audio kept before speech begins: the speech detection hears a word's first sound late, and
// the model, like the file route's pieces (padded by a quarter of a second), wants a little
// quiet before it.
constexpr size_t kLeadInSamples = 8000;  // 0.5 s
// The partial is decoded again after this much new audio: a word waits for the next decoding
// and then for the decoding itself.
constexpr size_t kPartialSamples = 6400;  // 0.4 s
// A partial decodes a bounded window, not the utterance so far: the words before a commit
// point are kept as the partials decoded them, and the window runs from kLeftContextSamples
// before that point to the latest sample. Once more than kMaxTailSamples follow the point, it
// moves to the latest gap between two words that ends at least kRightContextSamples before the
// latest sample, so that every word kept was heard with that much after it, and that only
// words the last two windows read alike lie before (a word a window hears soon after its start
// comes out worse: "mh" for "much" there, in one partial of five). The window stays between
// about 1.1 and 1.9 s whatever the utterance's length, so a partial costs the same early and
// late in it; and it runs on the model's bfloat16 copy, 1.7 times as fast. The result is still
// the utterance decoded whole in single precision, so that it says what the file route says:
// results stitched from the windows' words made 11 % of the words wrong, not 1.4 %
// (bench/results.md).
// Eight sessions on four cores (bench/server-live --neural): a word shows in a partial within
// 0.53 s of its audio (95th percentile), at 0.26 processor seconds per audio second; decoding
// the whole utterance again for each partial took 1.45 s at about the same processor time.
constexpr size_t kLeftContextSamples = 8000;   // 0.5 s
constexpr size_t kMaxTailSamples = 16000;      // 1.0 s
constexpr size_t kRightContextSamples = 9600;  // 0.6 s

// Appends word to text, a blank between words.
void append_word(const std::string& word, std::string* text) {
  if (!text->empty()) *text += ' ';
  *text += word;
}

class live_decoder final : public utterance_decoder {
 public:
  live_decoder(std::unique_ptr<wav2vec2_decoder> d, std::shared_ptr<const half_weights> half,
               int end_silence_ms)
      : d_(std::move(d)),
        half_(std::move(half)),
        end_silence_frames_(std::max(1, end_silence_ms / 10)),
        max_samples_(std::min(d_->max_samples, static_cast<size_t>(kMaxUtteranceMs) *
                                                   d_->model->config.sampling_rate / 1000)) {}

  bool start(const utterance_start&) override {
    vad_ = stream_speech();
    window_start_ = 0;
    forget_utterance();
    return true;
  }

  bool feed(const float* samples, size_t n_samples,
            std::vector<decoded_utterance>* ended) override {
    if (samples == nullptr) return true;
    std::vector<bool> speech;
    for (size_t at = 0; at < n_samples;) {
      // Up to the end of the speech detection's frame, so that each verdict is taken with the
      // window ending where its frame ends.
      const size_t n = std::min(n_samples - at, kFrameSamples - vad_.part.size());
      append_clean_samples(samples + at, n, &window_);
      const std::vector<int16_t> pcm = sixteen_bit_samples(samples + at, n);
      at += n;
      speech.clear();
      feed_stream_speech(&vad_, pcm.data(), pcm.size(), &speech);
      for (const bool frame_speech : speech) {
        if (!on_frame(frame_speech, ended)) return false;
      }
    }
    return true;
  }

  bool finish(std::vector<decoded_utterance>* ended) override {
    if (!in_speech_) {
      drop_to_lead_in();
      return true;
    }
    return end_utterance(ended);
  }

  std::string hypothesis() override {
    if (!in_speech_) return std::string();
    if (window_.size() - std::min(window_.size(), decoded_size_) >= kPartialSamples) {
      // Nothing said since the last decoding (the pause that may end the utterance): the
      // partial stays as it was.
      if (last_speech_ > decoded_size_) decode_partial();
      decoded_size_ = window_.size();
    }
    return partial_;
  }

 private:
  int64_t start_unit() const { return window_start_ / static_cast<int64_t>(kFrameSamples); }

  // One verdict of the speech detection, for the frame that ends where the window ends.
  bool on_frame(bool speech, std::vector<decoded_utterance>* ended) {
    if (!in_speech_) {
      loud_run_ = speech ? loud_run_ + 1 : 0;
      if (loud_run_ >= kSpeechOnsetFrames) {
        in_speech_ = true;
        quiet_run_ = 0;
        decoded_size_ = 0;
        commit_at_ = 0;
        committed_.clear();
        last_tail_.clear();
        last_speech_ = window_.size();
        partial_.clear();
      } else {
        // Whole frames only, so that the window starts on a 10 ms unit of the stream.
        if (window_.size() >= 2 * kLeadInSamples) drop_to_lead_in();
        return true;
      }
    }
    quiet_run_ = speech ? 0 : quiet_run_ + 1;
    if (speech) last_speech_ = window_.size();
    if (quiet_run_ >= end_silence_frames_) return end_utterance(ended);
    // An utterance as long as a window may be is ended there, and the speech goes on in the
    // next one.
    if (window_.size() >= max_samples_) {
      if (!end_utterance(ended)) return false;
      in_speech_ = true;
      return true;
    }
    return true;
  }

  // The partial: the words after the commit point, decoded greedily on the bfloat16 weights in
  // a window that begins kLeftContextSamples before it, after the words kept before it. Once
  // the words after the point have grown long, the point moves on to the latest gap between two
  // words that leaves kRightContextSamples after it, and the words before the gap join
  // committed_. A window the forward pass refuses leaves the partial as it was.
  void decode_partial() {
    const model_config& config = d_->model->config;
    const size_t from = commit_at_ - std::min(commit_at_, kLeftContextSamples);
    if (output_frames(config, window_.size() - from) == 0) return;
    std::vector<float> logits;
    int frames = 0;
    std::string error;
    d_->half = half_.get();
    const bool computed = compute_logits(d_.get(), window_.data() + from, window_.size() - from,
                                         &logits, &frames, &error);
    d_->half = nullptr;
    if (!computed) {
      std::fprintf(stderr, "wav2vec2: %s\n", error.c_str());
      return;
    }
    const std::vector<ctc_word> found = greedy_ctc_words(logits.data(), frames, config);
    const size_t frame_samples = samples_per_frame(config);
    const auto sample_of = [&](int frame) {
      return from + static_cast<size_t>(frame) * frame_samples;
    };
    // The words of the left context were kept already. A word belongs where its middle is: the
    // gap at the commit point may be a single frame, and a window that begins elsewhere may
    // place a letter a frame earlier or later.
    size_t first = 0;
    while (first < found.size() &&
           sample_of(found[first].first_frame) + sample_of(found[first].last_frame + 1) <
               2 * commit_at_) {
      ++first;
    }
    // Only words that the last decoding read alike are kept: a word the two windows disagree
    // on waits for a window that hears it better.
    size_t agreed = 0;
    while (first + agreed < found.size() && agreed < last_tail_.size() &&
           found[first + agreed].text == last_tail_[agreed]) {
      ++agreed;
    }
    size_t kept = first;
    if (!found.empty() && window_.size() - commit_at_ > kMaxTailSamples) {
      // The gap before word i, the latest first: the words before it agreed, and it follows.
      for (size_t i = std::min(found.size() - 1, first + agreed); i > first; --i) {
        const size_t gap_begin = sample_of(found[i - 1].last_frame + 1);
        const size_t gap_end = sample_of(found[i].first_frame);
        if (gap_end + kRightContextSamples > window_.size()) continue;
        kept = i;
        // On a 10 ms frame of the speech detection, as the window's start is.
        commit_at_ = (gap_begin + gap_end) / 2 / kFrameSamples * kFrameSamples;
        break;
      }
    }
    for (size_t i = first; i < kept; ++i) append_word(found[i].text, &committed_);
    last_tail_.clear();
    partial_ = committed_;
    for (size_t i = kept; i < found.size(); ++i) {
      last_tail_.push_back(found[i].text);
      append_word(found[i].text, &partial_);
    }
  }

  // Keeps the lead-in's last whole frames of the window.
  void drop_to_lead_in() {
    const size_t aligned = window_.size() / kFrameSamples * kFrameSamples;
    if (aligned <= kLeadInSamples) return;
    const size_t drop = aligned - kLeadInSamples;
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(drop));
    window_start_ += static_cast<int64_t>(drop);
  }

  bool end_utterance(std::vector<decoded_utterance>* ended) {
    decoded_utterance words;
    std::string error;
    if (!decode_window(d_.get(), window_.data(), window_.size(), start_unit(), &words, &error)) {
      std::fprintf(stderr, "wav2vec2: %s\n", error.c_str());
      return false;
    }
    ended->push_back(std::move(words));
    // The next utterance starts at the next sample, and on a whole 10 ms unit since every
    // verdict ends a frame.
    window_start_ += static_cast<int64_t>(window_.size());
    forget_utterance();
    return true;
  }

  // Nothing heard yet of the next utterance: at the start of a stream and after each ends.
  void forget_utterance() {
    window_.clear();
    in_speech_ = false;
    loud_run_ = 0;
    quiet_run_ = 0;
    decoded_size_ = 0;
    commit_at_ = 0;
    committed_.clear();
    last_tail_.clear();
    last_speech_ = 0;
    partial_.clear();
  }

  std::unique_ptr<wav2vec2_decoder> d_;
  const std::shared_ptr<const half_weights> half_;
  const int end_silence_frames_;
  const size_t max_samples_;
  stream_speech vad_;
  std::vector<float> window_;  // the utterance under way, or the lead-in between utterances
  int64_t window_start_ = 0;   // stream samples before window_'s first
  bool in_speech_ = false;
  int loud_run_ = 0;                    // speech frames in a row, between utterances
  int quiet_run_ = 0;                   // frames of no speech in a row, in an utterance
  size_t decoded_size_ = 0;             // of the window when the partial was last decoded
  size_t commit_at_ = 0;                // samples of the window whose words are kept in committed_
  std::string committed_;               // the words before commit_at_, as a partial decoded them
  std::vector<std::string> last_tail_;  // the words after commit_at_ as the last partial read them
  size_t last_speech_ = 0;              // of the window when the speech detection last heard speech
  std::string partial_;
};

}  // namespace

std::unique_ptr<utterance_decoder> make_live_decoder(std::unique_ptr<wav2vec2_decoder> decoder,
                                                     std::shared_ptr<const half_weights> half,
                                                     int end_silence_ms) {
  return std::make_unique<live_decoder>(std::move(decoder), std::move(half), end_silence_ms);
}

}  // namespace velmora::wav2vec2
