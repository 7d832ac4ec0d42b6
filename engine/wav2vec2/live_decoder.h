// The neural recogniser's live decoder (decoder_setup::live): the model decodes a window whole,
// so the utterance under way is kept and decoded again as it grows, and the engine's speech
// detection of the stream (voice_activity.h) finds the pause that ends it.
//
// A first design, to be measured against live serving's targets: the utterance's samples are
// kept, from half a second before its speech begins, for at most kMaxUtteranceMs (it is ended
// there, as if a pause had come); hypothesis() decodes them again once a share of new audio has
// arrived since the last time (at least 0.4 s, and a sixth of the utterance so far, so that a
// long utterance costs about six decodings of itself rather than one per 0.4 s); and an
// utterance ends after end_silence_ms of no speech, decoded once more whole, as the file route
// decodes a piece.
#ifndef VELMORA_ENGINE_WAV2VEC2_LIVE_DECODER_H_
#define VELMORA_ENGINE_WAV2VEC2_LIVE_DECODER_H_

#include <memory>

#include "engine/recogniser.h"
#include "engine/wav2vec2/decoder.h"

namespace velmora::wav2vec2 {

// A live decoder on decoder, ending utterances after end_silence_ms of no speech.
std::unique_ptr<utterance_decoder> make_live_decoder(std::unique_ptr<wav2vec2_decoder> decoder,
                                                     int end_silence_ms);

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_LIVE_DECODER_H_
