// Decoding audio as it arrives, on a decoder made for it (decoder_setup::live): the recogniser
// finds where speech begins and where a pause ends it, and each utterance is searched while it
// is spoken, so that its words so far can be read at any moment.
#ifndef VELMORA_ENGINE_POCKETSPHINX_LIVE_DECODING_H_
#define VELMORA_ENGINE_POCKETSPHINX_LIVE_DECODING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/pocketsphinx/decoder.h"

namespace velmora {
namespace pocketsphinx {

// The words of one utterance, times in 10 ms units from the start of the stream.
using utterance_words = std::vector<recognised_word>;

// Begins a stream: times count from its first sample. False when the recogniser fails.
bool start_live(decoder* d);

// Decodes samples (16 kHz, 16 bit) of the stream; each utterance that ends within them is
// appended to ended. False when the recogniser fails.
bool feed_live(decoder* d, const int16_t* samples, size_t n_samples,
               std::vector<utterance_words>* ended);

// Ends the utterance under way, if any, and appends it to ended (with the words of its second
// pass, as an utterance that a pause ended). False when the recogniser fails.
bool finish_live(decoder* d, std::vector<utterance_words>* ended);

// The first pass's best words so far of the utterance under way, markers and variant marks
// removed, one blank between them; empty between utterances.
std::string live_partial(decoder* d);

}  // namespace pocketsphinx
}  // namespace velmora

#endif  // VELMORA_ENGINE_POCKETSPHINX_LIVE_DECODING_H_
