// The resources that a pocketsphinx model manifest names, and their checks.
#ifndef VELMORA_ENGINE_POCKETSPHINX_MODEL_FILES_H_
#define VELMORA_ENGINE_POCKETSPHINX_MODEL_FILES_H_

#include <string>
#include <utility>
#include <vector>

#include "engine/model_manifest.h"
#include "engine/private_file.h"

namespace velmora {
namespace pocketsphinx {

// The manifest keys of a pocketsphinx model, null-terminated.
extern const char* const kResourceKeys[];

// Where the recogniser reads a model's resources: as the manifest resolved them, or in a
// snapshot (model_snapshot).
struct model_files {
  std::string acoustic_model;  // folder with mdef, means, variances, ...
  std::string language_model;  // n-gram model file (ARPA or binary)
  std::string dictionary;      // pronunciation dictionary file
  // The acoustic model's files by their names in its folder ("mdef", "noisedict", ...), each
  // at a path of its own: a snapshot's copies. Empty: those of the folder, as the recogniser
  // finds them there.
  std::vector<std::pair<std::string, std::string>> parts;
};

// The paths of a manifest of this backend.
model_files files_of(const model_manifest& manifest);

// Where the recogniser reads the acoustic model's file named part ("noisedict"): its copy in
// parts, or the file in the folder; empty when parts holds no copy of it, as the folder had
// none.
std::string acoustic_part_path(const model_files& files, const std::string& part);

// Checks the resource files: each must be a regular file (the acoustic model a folder of them)
// whose first bytes are those of its format. Nothing is opened in a way that could wait: a
// FIFO, a device or a folder where a file belongs is refused at once. The model definition,
// the noise dictionary and a binary trie language model are then read whole and judged as
// model_integrity.h says; the other resources are not read beyond their first bytes, so damage
// inside them passes. On failure returns false with a one-line *error that names the problem.
bool check_model_files(const model_manifest& manifest, std::string* error);

// A model's resources as they were when it was loaded: a private copy of each file (the
// acoustic model's, the language model, the dictionary), taken once, judged as
// check_model_files judges the originals, and read by every decoder of the model afterwards.
// A file changed on disk since the load (a copy over it in progress, a truncated mdef) then
// reaches no decoder: the checks and the proof passed on these bytes, and on no others.
struct model_snapshot {
  model_files files;  // the copies' paths; acoustic_model still names the folder, for messages
  std::vector<private_file> copies;
};

// Takes the snapshot of a manifest's resources into *snapshot and judges the copies. Messages
// name the files as the manifest does. False with a one-line *error, as check_model_files.
bool snapshot_model_files(const model_manifest& manifest, model_snapshot* snapshot,
                          std::string* error);

}  // namespace pocketsphinx
}  // namespace velmora

#endif  // VELMORA_ENGINE_POCKETSPHINX_MODEL_FILES_H_
