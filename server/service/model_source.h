// A model as the operator or a client names it (-m, /load): a path, or a hub name (`hf:`
// prefix, hub/model_name.h) that is fetched into the hub's cache and served from its snapshot
// folder. What the server says of the model that serves (/health, /metrics) comes from here.
#ifndef VELMORA_SERVER_MODEL_SOURCE_H_
#define VELMORA_SERVER_MODEL_SOURCE_H_

#include <string>

struct model_source {
  std::string text;  // as it was given: a path, or `hf:org/name[@revision]`
  std::string path;  // what the engine loads: the path itself, or the snapshot folder
  // For a hub name, the name with the commit that was fetched (`hf:org/name@<commit>`, the
  // snapshot folder's last part); empty for a path.
  std::string hub_name;
  std::string hub_commit;
};

// Whether text names a model on the hub rather than a path (its `hf:` prefix).
bool names_hub_model(const std::string& text);

// Resolves text into *source: a path is taken as it is, without a check; a hub name is fetched
// (allow_download false: from the cache alone, without any network request), with progress on
// standard error (redrawn on a terminal, one line per file otherwise). False, with one line in
// *error that names the file, where it was fetched from and why, for a malformed name or a
// failed fetch. Blocks on the network and on other fetchers' locks: not for an I/O thread.
bool resolve_model_source(const std::string& text, bool allow_download, model_source* source,
                          std::string* error);

// How /health and /metrics name the model: the hub name with its commit, else the path.
std::string model_source_name(const model_source& source);

#endif  // VELMORA_SERVER_MODEL_SOURCE_H_
