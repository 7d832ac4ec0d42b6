// The resources that a pocketsphinx model manifest names, and their checks.
#ifndef VELMORA_ENGINE_POCKETSPHINX_MODEL_FILES_H_
#define VELMORA_ENGINE_POCKETSPHINX_MODEL_FILES_H_

#include <string>

#include "engine/model_manifest.h"

namespace velmora {
namespace pocketsphinx {

// The manifest keys of a pocketsphinx model, null-terminated.
extern const char* const kResourceKeys[];

// Paths as the manifest resolved them.
struct model_files {
  std::string acoustic_model;  // folder with mdef, means, variances, ...
  std::string language_model;  // n-gram model file (ARPA or binary)
  std::string dictionary;      // pronunciation dictionary file
};

// The paths of a manifest of this backend.
model_files files_of(const model_manifest& manifest);

// Checks the resource files: each must be a regular file (the acoustic model a folder of them)
// whose first bytes are those of its format. Nothing is opened in a way that could wait: a
// FIFO, a device or a folder where a file belongs is refused at once. The model definition,
// the noise dictionary, the feature parameters and a binary trie language model are then read
// whole and judged as model_integrity.h says; the other resources are not read beyond their
// first bytes, so damage inside them passes. On failure returns false with a one-line *error
// that names the problem.
bool check_model_files(const model_manifest& manifest, std::string* error);

}  // namespace pocketsphinx
}  // namespace velmora

#endif  // VELMORA_ENGINE_POCKETSPHINX_MODEL_FILES_H_
