// The decoders of one context: made in parallel when the model is loaded (as many as the
// context's runs are expected to use) or when a run asks for more, kept for the context's life.
#ifndef VELMORA_ENGINE_DECODER_POOL_H_
#define VELMORA_ENGINE_DECODER_POOL_H_

#include <cstddef>
#include <string>
#include <vector>

#include "engine/pocketsphinx/decoder.h"
#include "engine/model_manifest.h"
#include "engine/private_file.h"

namespace velmora {

// Each decoder holds its own copy of the model (about 80 MB), so their number is capped.
constexpr size_t kMaxDecoders = 8;

struct decoder_pool {
  // What the decoders load: the model file's resources, with the dictionary cut to the words
  // of the language model when that leaves anything out (then `dictionary` holds the cut and
  // manifest.dictionary names it).
  model_manifest manifest;
  private_file dictionary;
  // Only the run under way uses them; the context's one-call-at-a-time rule makes that run
  // their only user, so no lock guards them.
  std::vector<decoder_ptr> decoders;
};

// Makes sure that min(wanted, kMaxDecoders) decoders exist (at least one), creating the
// missing ones at the same time on threads of their own. Returns the number available, which is
// smaller only when creating one failed (then *error says why).
size_t grow_pool(decoder_pool* pool, size_t wanted, std::string* error);

}  // namespace velmora

#endif  // VELMORA_ENGINE_DECODER_POOL_H_
