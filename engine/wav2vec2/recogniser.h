// The neural recogniser behind the recogniser seam (engine/recogniser.h): wav2vec2-family CTC
// models read from a model folder in the hub's snapshot layout, their weights loaded once and
// shared by every decoder, each decoder with scratch of its own for windows of up to 30 s.
//
// What a model reports (model_info): its decoders share the weights; one decoder costs its
// scratch for the longest window; utterances are at most 30 s (the engine cuts longer audio at
// its pauses); live decoding decodes the utterance under way again as it grows
// (live_decoder.h); words are spelled from letters, so token ids are spelled_word_id's hashes.
// A wide utterance (utterance_start::wide) is decoded by the CTC prefix beam search with
// pocketsphinx-en-us's word 3-gram, read once per model at the first one; live streams and
// every other utterance are decoded greedily.
#ifndef VELMORA_ENGINE_WAV2VEC2_RECOGNISER_H_
#define VELMORA_ENGINE_WAV2VEC2_RECOGNISER_H_

#include <memory>

#include "engine/recogniser.h"
#include "engine/wav2vec2/model.h"

namespace velmora::wav2vec2 {

// The registration of recogniser_kinds.cc.
extern const recogniser_kind kind;

// The loaded network of a model of this kind; null for another kind.
std::shared_ptr<const wav2vec2_model> network_of(const recogniser_model& model);

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_RECOGNISER_H_
