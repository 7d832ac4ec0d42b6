// The model file: a small text manifest that names the recogniser (its backend) and the
// resources that this recogniser loads; or a model folder, which stands for one.
#ifndef VELMORA_ENGINE_MODEL_MANIFEST_H_
#define VELMORA_ENGINE_MODEL_MANIFEST_H_

#include <map>
#include <string>

namespace velmora {

// What a model file names.
struct model_manifest {
  std::string backend;   // the recogniser kind (recogniser_kinds.h), e.g. "pocketsphinx"
  std::string language;  // language code of the model, e.g. "en"
  // The kind's resource keys and their paths, absolute or relative to the working directory,
  // already resolved against the manifest's own folder.
  std::map<std::string, std::string> resources;
};

// Reads the manifest at path without looking at the resources it names: the first line, the
// keys (backend and language, and the resource keys of the backend it names, each once), a
// known backend and language. A folder that a recogniser takes as a model folder
// (recogniser_kind::folder_model, by the names of its files) gives the manifest that stands for
// it. Nothing is opened in a way that could wait: a FIFO, a device or any other folder is
// refused at once. On failure returns false and sets *error to one line (without
// line feed) that names the problem.
bool parse_model_manifest(const std::string& path, model_manifest* manifest, std::string* error);

// parse_model_manifest, then the backend's checks of the resources (recogniser_kind::check).
bool read_model_manifest(const std::string& path, model_manifest* manifest, std::string* error);

}  // namespace velmora

#endif  // VELMORA_ENGINE_MODEL_MANIFEST_H_
