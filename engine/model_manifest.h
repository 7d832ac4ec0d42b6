// The model file: a small text manifest that names the recogniser's resources.
#ifndef VELMORA_ENGINE_MODEL_MANIFEST_H_
#define VELMORA_ENGINE_MODEL_MANIFEST_H_

#include <string>

namespace velmora {

// What a model file names; paths are absolute or relative to the working directory, already
// resolved against the manifest's own folder.
struct model_manifest {
  std::string backend;         // only "pocketsphinx"
  std::string language;        // language code of the model, e.g. "en"
  std::string acoustic_model;  // folder with mdef, means, variances, ...
  std::string language_model;  // n-gram model file (ARPA or binary)
  std::string dictionary;      // pronunciation dictionary file
};

// Reads and checks the manifest at path, and checks the resource files it names: each must be
// a regular file (the acoustic model a folder of them) whose first bytes are those of its
// format. Nothing is opened in a way that could wait: a FIFO, a device or a folder where a
// file belongs is refused at once. The model definition, the noise dictionary and a binary
// trie language model are then read whole and judged as model_integrity.h says; the other
// resources are not read beyond their first bytes, so damage inside them passes. On failure
// returns false and sets *error to one line (without line feed) that names the problem.
bool read_model_manifest(const std::string& path, model_manifest* manifest, std::string* error);

}  // namespace velmora

#endif  // VELMORA_ENGINE_MODEL_MANIFEST_H_
