// The decoders of one context: made in parallel when the model is loaded (as many as the
// context's runs are expected to use) or when a run asks for more, kept for the context's life.
#ifndef VELMORA_ENGINE_DECODER_POOL_H_
#define VELMORA_ENGINE_DECODER_POOL_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/recogniser.h"

namespace velmora {

struct decoder_pool {
  // Whole-utterance decoders of the context's model. Only the run under way uses them; the
  // context's one-call-at-a-time rule makes that run their only user, so no lock guards them.
  std::vector<std::unique_ptr<utterance_decoder>> decoders;
};

// Makes sure that min(wanted, model.info.max_decoders) decoders of model exist (at least one),
// creating the missing ones at the same time on threads of their own. Returns the number
// available, which is smaller only when creating one failed (then *error says why).
size_t grow_pool(decoder_pool* pool, const recogniser_model& model, size_t wanted,
                 std::string* error);

}  // namespace velmora

#endif  // VELMORA_ENGINE_DECODER_POOL_H_
