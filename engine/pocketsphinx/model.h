// pocketsphinx behind the recogniser seam (engine/recogniser.h): its model, its decoders and
// its registration.
//
// A model is three resources (an acoustic model folder, an n-gram language model and a
// pronunciation dictionary). Every decoder loads its own copy of all three (about 80 MB): this
// version of the recogniser shares nothing between decoders (see create_decoder). What the
// decoders of one model share is what the engine makes for them once: the dictionary cut to
// the words of the language model, in a private file, and the token ids, which number the
// whole dictionary.
#ifndef VELMORA_ENGINE_POCKETSPHINX_MODEL_H_
#define VELMORA_ENGINE_POCKETSPHINX_MODEL_H_

#include <memory>
#include <string>
#include <vector>

#include "engine/model_manifest.h"
#include "engine/pocketsphinx/decoder.h"
#include "engine/pocketsphinx/model_files.h"
#include "engine/pocketsphinx/word_ids.h"
#include "engine/private_file.h"
#include "engine/recogniser.h"

namespace velmora {
namespace pocketsphinx {

// What the decoders of one model read; immutable once loaded.
struct model_data {
  // What the decoders load: the manifest's resources, with the dictionary cut to the words of
  // the language model when that leaves anything out (then `dictionary` holds the cut and
  // files.dictionary names it).
  model_files files;
  private_file dictionary;
  word_ids ids;
};

// The registration of recogniser_kinds.cc.
extern const recogniser_kind kind;

// The pocketsphinx data of a model of this kind; null for another kind.
std::shared_ptr<const model_data> data_of(const recogniser_model& model);

// Words as the recogniser reports them ("read(2)", "<sil>") in the engine's terms: the variant
// mark removed, the token id of ids, markers and words outside the dictionary special.
decoded_utterance decoded_words(const std::vector<recognised_word>& words, const word_ids& ids);

}  // namespace pocketsphinx
}  // namespace velmora

#endif  // VELMORA_ENGINE_POCKETSPHINX_MODEL_H_
