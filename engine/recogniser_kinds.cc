#include "engine/recogniser_kinds.h"

#include <cstring>
#include <iterator>

#include "engine/pocketsphinx/model.h"
#include "engine/wav2vec2/recogniser.h"

namespace velmora {
namespace {

// One line per recogniser.
const recogniser_kind* const kKinds[] = {
    &pocketsphinx::kind,
    &wav2vec2::kind,
};

}  // namespace

// Scans the table for an exact, case-sensitive match.
const recogniser_kind* find_recogniser_kind(const std::string& name) {
  for (const recogniser_kind* k : kKinds) {
    if (name == k->name) return k;
  }
  return nullptr;
}

// Hands out the static table itself, so the caller frees nothing and must stay within *count, as
// no null entry ends it.
const recogniser_kind* const* recogniser_kinds(size_t* count) {
  *count = std::size(kKinds);
  return kKinds;
}

}  // namespace velmora
