// The recognisers this engine knows, by the name a model manifest gives as its backend (or, for
// a model folder, by the kind that takes it: recogniser_kind::folder_model). Each lives in a
// folder of its own below engine/, defines its recogniser_kind (recogniser.h) and adds one
// line to recogniser_kinds.cc.
#ifndef VELMORA_ENGINE_RECOGNISER_KINDS_H_
#define VELMORA_ENGINE_RECOGNISER_KINDS_H_

#include <cstddef>
#include <string>

#include "engine/recogniser.h"

namespace velmora {

// The kind of that name; null when none is.
const recogniser_kind* find_recogniser_kind(const std::string& name);

// Every kind, in the order of recogniser_kinds.cc; *count gets their number.
const recogniser_kind* const* recogniser_kinds(size_t* count);

}  // namespace velmora

#endif  // VELMORA_ENGINE_RECOGNISER_KINDS_H_
