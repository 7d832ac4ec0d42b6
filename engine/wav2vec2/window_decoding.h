// One window of audio through the forward pass and the decoder's CTC decoding (greedy, or the
// beam search as its record says) into the engine's words
// (recogniser.h's decoded_word): what the whole-utterance and the live decoders of the neural
// recogniser share.
#ifndef VELMORA_ENGINE_WAV2VEC2_WINDOW_DECODING_H_
#define VELMORA_ENGINE_WAV2VEC2_WINDOW_DECODING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/recogniser.h"
#include "engine/wav2vec2/ctc_greedy.h"
#include "engine/wav2vec2/decoder.h"

namespace velmora::wav2vec2 {

// The longest window a decoder takes, seconds: the engine cuts audio into pieces of at most
// kMaxUtteranceMs (the model was trained on utterances of up to about 30 s, and attention's
// cost grows with the square of the length); a little more leaves room for rounding.
constexpr int kMaxUtteranceMs = 30000;
constexpr double kMaxWindowSeconds = 32.0;

// Samples made fit for the forward pass: values out of [-1, 1] clamped, NaN silence.
void append_clean_samples(const float* samples, size_t n_samples, std::vector<float>* out);

// CTC's words in the engine's terms: lower-case text, the id spelled_word_id gives it,
// t0 and t1 in 10 ms units from the window's first sample plus first_unit (t0 where its first
// letter is emitted, t1 one past its last letter's last frame), log_posterior the logarithm of
// the geometric mean of its letters' posteriors.
decoded_utterance engine_words(const std::vector<ctc_word>& words, const model_config& config,
                               int64_t first_unit);

// The words of samples [0, n_samples) (16 kHz floats), normalised as one window: appended to
// *words, times from first_unit. Audio longer than the decoder takes is decoded in consecutive
// windows of kMaxUtteranceMs, each normalised on its own; audio shorter than one frame holds no
// word. Decoded as the decoder's decoding setting says. False with *error when the forward
// pass fails.
bool decode_window(wav2vec2_decoder* decoder, const float* samples, size_t n_samples,
                   int64_t first_unit, decoded_utterance* words, std::string* error);

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_WINDOW_DECODING_H_
