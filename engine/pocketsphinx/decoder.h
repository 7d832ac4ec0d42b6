// One pocketsphinx decoder and the decoding of one utterance on it. Its state is private to
// decoder.cc and live_decoding.cc, which alone (besides the log sink and the dictionary cut)
// see pocketsphinx.
#ifndef VELMORA_ENGINE_POCKETSPHINX_DECODER_H_
#define VELMORA_ENGINE_POCKETSPHINX_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/pocketsphinx/model_files.h"

namespace velmora {
namespace pocketsphinx {

struct decoder;
struct decoder_deleter {
  void operator()(decoder* d) const;
};
using decoder_ptr = std::unique_ptr<decoder, decoder_deleter>;

// How wide the search is. The default beams are those of the model's usual set-up.
struct search_width {
  bool wide = false;  // widen beams and the active-HMM limit (beam search runs)
};

// The recogniser's passes after its first (a tree-lexicon search that proposes words), for
// decoders made to be measured against the engine's own (bench/accuracy.cc) or to test the
// passes: the defaults leave create_decoder's settings as they are, which is what the engine
// itself always uses. Each value replaces the engine's (or the recogniser's default) when
// above 0.
struct search_passes {
  // Second pass: a flat-lexicon search over the words that the first pass proposed.
  bool flat = true;
  double flat_beam = 0;  // its beam, the smaller the wider (-fwdflatbeam)
  // Third pass: the best path through the lattice of the last pass's words.
  bool best_path = true;
  double best_path_weight = 0;     // its language-model weight (-bestpathlw)
  double flat_weight = 0;          // second pass's language weight (-fwdflatlw)
  double flat_word_beam = 0;       // second pass's word-exit beam (-fwdflatwbeam)
  double flat_window = 0;          // second pass's start window in frames (-fwdflatsfwin)
  double flat_end_width = 0;       // second pass's end-frame width (-fwdflatefwid)
  double silence_probability = 0;  // -silprob
  double filler_probability = 0;   // -fillprob
  double phone_penalty = 0;        // -pip
  double unigram_weight = 0;       // -uw
  double lattice_beam = 0;         // -lpbeam
  double lattice_only_beam = 0;    // -lponlybeam
  double word_penalty = 0;         // -wip
  double weight = 0;               // first pass's language weight (-lw)
};

// What a decoder is made for.
struct decoder_setup {
  // Live decoding (live_decoding.h) instead of whole utterances (decode_utterance).
  bool live = false;
  // Live: frames of silence after speech that end an utterance (velmora_live_params).
  int end_silence_frames = 40;
  search_passes passes;
};

// Loads a decoder on the resources of a manifest that check_model_files accepted (it checks
// them, once per load); null with a one-line *error when the recogniser refuses them.
decoder_ptr create_decoder(const model_files& files, const decoder_setup& setup,
                           std::string* error);

// A word as the recogniser reports it.
struct recognised_word {
  std::string word;          // dictionary spelling with variant mark ("read(2)"), or a marker
  int64_t t0 = 0;            // first frame, 10 ms units from the start of the utterance
  int64_t t1 = 0;            // one past the last frame
  double log_posterior = 0;  // natural logarithm of the lattice posterior, <= 0
};

// Decodes samples (16 kHz, 16 bit) as one utterance, with the cepstral mean taken over the
// utterance alone, so that nothing of an earlier utterance shapes this one. should_stop is
// polled before every second of audio is searched; when it answers true the utterance is
// abandoned and false is returned. Returns false also when the recogniser fails.
bool decode_utterance(decoder* d, const int16_t* samples, size_t n_samples, search_width width,
                      const std::function<bool()>& should_stop,
                      std::vector<recognised_word>* words);

// Version of the recogniser library, e.g. "5prealpha".
const char* recogniser_version();

}  // namespace pocketsphinx
}  // namespace velmora

#endif  // VELMORA_ENGINE_POCKETSPHINX_DECODER_H_
