#include "engine/wav2vec2/live_decoder.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "engine/pcm16.h"
#include "engine/voice_activity.h"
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
// The partial is decoded again after at least this much new audio, and a quarter of the
// utterance so far: each decoding takes the whole utterance again, so the share bounds the
// cost at about four decodings of it. Eight live sessions on four cores (bench/server-live
// --neural, bench/results.md) took 0.34 processor seconds per audio second with a sixth, over
// the 0.3 they may, and 0.25 with a quarter, at the price of later partials in long utterances.
constexpr size_t kPartialSamples = 6400;  // 0.4 s
constexpr size_t kPartialShare = 4;

std::string text_of(const decoded_utterance& words) {
  std::string text;
  for (const decoded_word& w : words) {
    if (w.special) continue;
    if (!text.empty()) text += ' ';
    text += w.text;
  }
  return text;
}

class live_decoder final : public utterance_decoder {
 public:
  live_decoder(std::unique_ptr<wav2vec2_decoder> d, int end_silence_ms)
      : d_(std::move(d)),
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
    const size_t fresh = window_.size() - std::min(window_.size(), decoded_size_);
    if (fresh >= std::max(kPartialSamples, window_.size() / kPartialShare)) {
      decoded_utterance words;
      std::string error;
      if (decode_window(d_.get(), window_.data(), window_.size(), start_unit(), &words, &error)) {
        partial_ = text_of(words);
      }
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
        partial_.clear();
      } else {
        // Whole frames only, so that the window starts on a 10 ms unit of the stream.
        if (window_.size() >= 2 * kLeadInSamples) drop_to_lead_in();
        return true;
      }
    }
    quiet_run_ = speech ? 0 : quiet_run_ + 1;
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
    partial_.clear();
  }

  std::unique_ptr<wav2vec2_decoder> d_;
  const int end_silence_frames_;
  const size_t max_samples_;
  stream_speech vad_;
  std::vector<float> window_;  // the utterance under way, or the lead-in between utterances
  int64_t window_start_ = 0;   // stream samples before window_'s first
  bool in_speech_ = false;
  int loud_run_ = 0;         // speech frames in a row, between utterances
  int quiet_run_ = 0;        // frames of no speech in a row, in an utterance
  size_t decoded_size_ = 0;  // of the window when the partial was last decoded
  std::string partial_;
};

}  // namespace

std::unique_ptr<utterance_decoder> make_live_decoder(std::unique_ptr<wav2vec2_decoder> decoder,
                                                     int end_silence_ms) {
  return std::make_unique<live_decoder>(std::move(decoder), end_silence_ms);
}

}  // namespace velmora::wav2vec2
