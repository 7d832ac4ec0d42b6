// The decoders of one context: created when first needed, kept for the context's life.
#ifndef VELMORA_ENGINE_DECODER_POOL_H_
#define VELMORA_ENGINE_DECODER_POOL_H_

#include <cstddef>
#include <string>
#include <vector>

#include "engine/decoder.h"
#include "engine/model_manifest.h"

namespace velmora {

// Each decoder holds its own copy of the model (some tens of MB), so their number is capped.
constexpr size_t kMaxDecoders = 8;

struct decoder_pool {
  model_manifest manifest;
  // Only the run under way uses them; the context's one-call-at-a-time rule makes that run
  // their only user, so no lock guards them.
  std::vector<decoder_ptr> decoders;
};

// Makes sure that min(wanted, kMaxDecoders) decoders exist, creating the missing ones.
// Returns the number available, which is smaller only when creating one failed (then *error
// says why); at least one decoder always exists in a pool that made it through loading.
size_t grow_pool(decoder_pool* pool, size_t wanted, std::string* error);

}  // namespace velmora

#endif  // VELMORA_ENGINE_DECODER_POOL_H_
