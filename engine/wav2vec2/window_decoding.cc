/*
 * Turns samples into timed, scored words. decode_window cuts them into consecutive pieces, runs
 * each through compute_logits and ctc_words, and has engine_words shift frame times by the piece's
 * start, so that all words share one time origin. It does not call append_clean_samples; cleaning
 * is a separate step for the caller.
 */
#include "engine/wav2vec2/window_decoding.h"

#include <algorithm>
#include <cmath>

#include "engine/wav2vec2/forward.h"
#include "engine/wav2vec2/model.h"
#include "engine/wav2vec2/window_words.h"

namespace velmora::wav2vec2 {

namespace {

// A frame's start in 10 ms units from the window's start.
int64_t frame_unit(const model_config& config, int64_t frame) {
  // Multiplied before dividing, so only the result rounds down: 320 samples a frame at 16 kHz put
  // frame 3 at 96000 / 16000 = 6.
  return frame * static_cast<int64_t>(samples_per_frame(config)) * 100 / config.sampling_rate;
}

}  // namespace

void append_clean_samples(const float* samples, size_t n_samples, std::vector<float>* out) {
  const size_t at = out->size();
  out->resize(at + n_samples);
  float* to = out->data() + at;
  for (size_t i = 0; i < n_samples; ++i) {
    const float x = samples[i];
    // NaN needs its own test: the clamp alone would turn it into -1, not silence.
    to[i] = std::isnan(x) ? 0.0f : std::min(1.0f, std::max(-1.0f, x));
  }
}

decoded_utterance engine_words(const std::vector<ctc_word>& words, const model_config& config,
                               int64_t first_unit) {
  decoded_utterance out;
  out.reserve(words.size());
  for (const ctc_word& w : words) {
    decoded_word d;
    d.text = w.text;
    d.id = spelled_word_id(w.text);
    d.special = false;
    d.t0 = first_unit + frame_unit(config, w.first_frame);
    // last_frame is inclusive, hence the + 1; the maximum keeps a word at least one unit long.
    d.t1 = std::max(d.t0 + 1, first_unit + frame_unit(config, int64_t{w.last_frame} + 1));
    // The floor keeps the logarithm of a zero probability finite, about -69.1.
    d.log_posterior = std::min(0.0, std::log(std::max(1e-30, static_cast<double>(w.probability))));
    out.push_back(std::move(d));
  }
  return out;
}

bool decode_window(wav2vec2_decoder* decoder, const float* samples, size_t n_samples,
                   int64_t first_unit, decoded_utterance* words, std::string* error) {
  const model_config& config = decoder->model->config;
  const size_t most = std::min(decoder->max_samples,
                               static_cast<size_t>(kMaxUtteranceMs) * config.sampling_rate / 1000);
  std::vector<float> logits;
  for (size_t at = 0; at < n_samples; at += most) {
    const size_t n = std::min(most, n_samples - at);
    // Too short for one frame: nothing the model could hear.
    if (output_frames(config, n) == 0) break;
    int frames = 0;
    if (!compute_logits(decoder, samples + at, n, &logits, &frames, error)) return false;
    const int64_t unit = first_unit + static_cast<int64_t>(at) * 100 / config.sampling_rate;
    const decoded_utterance part =
        engine_words(ctc_words(*decoder, logits.data(), frames), config, unit);
    // Appended window by window: if a later window fails, the earlier words stay in *words.
    words->insert(words->end(), part.begin(), part.end());
  }
  return true;
}

}  // namespace velmora::wav2vec2
