// The neural recogniser's live decoder (decoder_setup::live): the model decodes a window whole,
// so the utterance under way is kept and decoded again as it grows, and the engine's speech
// detection of the stream (voice_activity.h) finds the pause that ends it.
//
// The utterance's samples are kept, from half a second before its speech begins, for at most
// kMaxUtteranceMs (it is ended there, as if a pause had come); hypothesis() decodes a bounded
// window of its latest audio again every 0.4 s, keeping the words before it as they were
// decoded (live_decoder.cc says how the window moves); and an utterance ends after
// end_silence_ms of no speech, decoded once more whole, as the file route decodes a piece.
#ifndef VELMORA_ENGINE_WAV2VEC2_LIVE_DECODER_H_
#define VELMORA_ENGINE_WAV2VEC2_LIVE_DECODER_H_

#include <memory>

#include "engine/recogniser.h"
#include "engine/wav2vec2/decoder.h"
#include "engine/wav2vec2/half_weights.h"

namespace velmora::wav2vec2 {

// A live decoder on decoder, ending utterances after end_silence_ms of no speech; its partials
// run on half (the model's bfloat16 copy), its results in single precision.
std::unique_ptr<utterance_decoder> make_live_decoder(std::unique_ptr<wav2vec2_decoder> decoder,
                                                     std::shared_ptr<const half_weights> half,
                                                     int end_silence_ms);

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_LIVE_DECODER_H_
