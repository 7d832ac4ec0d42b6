// Telling a neural model folder from a pocketsphinx manifest, and checking that it holds the
// files a model needs, before any of them is read.
//
// A model folder has the hub's snapshot layout: config.json, vocab.json,
// preprocessor_config.json and model.safetensors side by side. In the hub's cache each is a
// symbolic link into the repository's blobs/ folder; that is the normal case and accepted.
#ifndef VELMORA_ENGINE_WAV2VEC2_MODEL_FOLDER_H_
#define VELMORA_ENGINE_WAV2VEC2_MODEL_FOLDER_H_

#include <cstddef>
#include <string>

namespace velmora::wav2vec2 {

// The files of a model folder, by the names the hub gives them.
struct model_folder_files {
  std::string config;        // folder/config.json
  std::string vocabulary;    // folder/vocab.json
  std::string preprocessor;  // folder/preprocessor_config.json
  std::string weights;       // folder/model.safetensors
};

// Whether path names a folder (symbolic links followed) holding a config.json: the sign that
// it is meant as a neural model rather than a manifest. Says nothing about the files' state.
bool looks_like_model_folder(const std::string& path);

// Checks that folder holds the four files, each an entry of the folder itself (a plain name,
// not found through a subfolder) that is, or links to, a regular file that can be opened for
// reading; nothing is opened in a way that could wait (a FIFO where a file belongs is refused
// at once). On success fills *files with their paths; on failure returns false and sets *error
// to one line naming the file and its problem, e.g. "model.safetensors is missing from ...".
bool check_model_folder(const std::string& folder, model_folder_files* files, std::string* error);

// Reads the whole of the regular file at path (symbolic links followed) into *text when it
// holds at most max_bytes, without waiting on what is not a regular file. On failure returns
// false and sets *error to one line without the path, e.g. "is larger than 524288 bytes".
bool read_small_file(const std::string& path, size_t max_bytes, std::string* text,
                     std::string* error);

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_MODEL_FOLDER_H_
