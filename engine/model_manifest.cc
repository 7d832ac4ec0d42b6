// Model file format, version 1 (plain text, UTF-8):
//
//   velmora-model 1
//   # comment
//   backend = pocketsphinx
//   language = en
//   acoustic_model = /usr/share/pocketsphinx/model/en-us/en-us
//   language_model = /usr/share/pocketsphinx/model/en-us/en-us.lm.bin
//   dictionary = /usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict
//
// The first line must be exactly "velmora-model 1". Every other line is blank, a comment
// starting with '#', or `key = value` (blanks around '=' optional). backend and language are
// required, and so is each resource key of that backend (pocketsphinx's are the three above),
// each once; a key that no backend has, a key of another backend, a repeated key or an unknown
// backend is an error. Relative paths are taken from the folder that holds the manifest, so a
// model folder can be moved as a whole.
//
// A model path may also name a folder that a recogniser takes as a model of its own (the
// neural recogniser's folders in the hub's snapshot layout, recogniser_kind::folder_model):
// that recogniser gives the manifest that stands for it.
#include "engine/model_manifest.h"

#include <cstring>
#include <new>
#include <sstream>

#include "engine/languages.h"
#include "engine/recogniser_kinds.h"
#include "engine/regular_file.h"

namespace velmora {
namespace {

constexpr const char* kMagic = "velmora-model 1";
// A manifest is a few hundred bytes; anything much larger is not one, and refusing it early
// keeps a mistaken path to a multi-gigabyte file from being read into memory.
constexpr size_t kMaxManifestBytes = 64 * 1024;

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash + 1);
}

std::string resolve(const std::string& folder, const std::string& value) {
  if (value.empty() || value[0] == '/') return value;
  return folder + value;
}

bool is_resource_key(const recogniser_kind& kind, const std::string& key) {
  for (const char* const* k = kind.resource_keys; *k != nullptr; ++k) {
    if (key == *k) return true;
  }
  return false;
}

// A key of the format: backend, language, or a resource key of some backend.
bool known_key(const std::string& key) {
  if (key == "backend" || key == "language") return true;
  size_t n = 0;
  const recogniser_kind* const* kinds = recogniser_kinds(&n);
  for (size_t i = 0; i < n; ++i) {
    if (is_resource_key(*kinds[i], key)) return true;
  }
  return false;
}

// The manifest that stands for a model folder, from the first recogniser that takes it as one.
bool folder_model(const std::string& path, model_manifest* manifest) {
  size_t n = 0;
  const recogniser_kind* const* kinds = recogniser_kinds(&n);
  for (size_t i = 0; i < n; ++i) {
    if (kinds[i]->folder_model != nullptr && kinds[i]->folder_model(path, manifest)) return true;
  }
  return false;
}

}  // namespace

bool parse_model_manifest(const std::string& path, model_manifest* manifest, std::string* error) {
  std::string content;
  // One byte over the limit tells a file that is too large from one that just fits.
  switch (open_and_read_start(path, kMaxManifestBytes + 1, &content)) {
    case path_kind::missing:
      *error = "model file '" + path + "' does not exist";
      return false;
    case path_kind::folder:
      if (folder_model(path, manifest)) return true;
      *error = "model file '" + path + "' is a directory, not a model folder";
      return false;
    case path_kind::other:
      *error = "model file '" + path + "' is not a velmora model manifest (not a regular file)";
      return false;
    case path_kind::unreadable:
      *error = "model file '" + path + "' cannot be read";
      return false;
    case path_kind::regular:
      break;
  }
  if (content.size() > kMaxManifestBytes) {
    *error = "model file '" + path + "' is not a velmora model manifest (too large)";
    return false;
  }
  if (content.find('\0') != std::string::npos) {
    *error = "model file '" + path + "' is not a velmora model manifest (binary data)";
    return false;
  }
  std::istringstream lines(content);
  std::string line;
  if (!std::getline(lines, line) || trim(line) != kMagic) {
    *error = "model file '" + path + "' is not a velmora model manifest (first line must be '" +
             std::string(kMagic) + "')";
    return false;
  }

  std::map<std::string, std::string> values;
  int line_number = 1;
  while (std::getline(lines, line)) {
    ++line_number;
    std::string text = trim(line);
    if (text.empty() || text[0] == '#') continue;
    const std::string where = "model file '" + path + "' line " + std::to_string(line_number);
    size_t eq = text.find('=');
    if (eq == std::string::npos) {
      *error = where + ": expected 'key = value'";
      return false;
    }
    std::string key = trim(text.substr(0, eq));
    std::string value = trim(text.substr(eq + 1));
    if (!known_key(key)) {
      *error = where + ": unknown key '" + key + "'";
      return false;
    }
    if (values.count(key)) {
      *error = where + ": key '" + key + "' given twice";
      return false;
    }
    if (value.empty()) {
      *error = where + ": empty value for '" + key + "'";
      return false;
    }
    values[key] = value;
  }
  for (const char* key : {"backend", "language"}) {
    if (!values.count(key)) {
      *error = "model file '" + path + "': missing key '" + key + "'";
      return false;
    }
  }
  const recogniser_kind* kind = find_recogniser_kind(values["backend"]);
  if (kind == nullptr) {
    *error = "model file '" + path + "': unknown backend '" + values["backend"] + "'";
    return false;
  }
  for (const char* const* key = kind->resource_keys; *key != nullptr; ++key) {
    if (!values.count(*key)) {
      *error = "model file '" + path + "': missing key '" + *key + "'";
      return false;
    }
  }
  for (const auto& [key, value] : values) {
    if (key != "backend" && key != "language" && !is_resource_key(*kind, key)) {
      *error =
          "model file '" + path + "': key '" + key + "' is not one of backend '" + kind->name + "'";
      return false;
    }
  }
  if (language_id(values["language"].c_str()) < 0) {
    *error = "model file '" + path + "': unknown language '" + values["language"] + "'";
    return false;
  }
  const std::string folder = folder_of(path);
  manifest->backend = values["backend"];
  manifest->language = values["language"];
  manifest->resources.clear();
  for (const char* const* key = kind->resource_keys; *key != nullptr; ++key) {
    manifest->resources[*key] = resolve(folder, values[*key]);
  }
  return true;
}

bool read_model_manifest(const std::string& path, model_manifest* manifest, std::string* error) {
  if (!parse_model_manifest(path, manifest, error)) return false;
  // The checks read some resources whole, as the recogniser does: one too large for memory
  // (under the memory limit of the model's proof) is refused as it would fail to load.
  try {
    return find_recogniser_kind(manifest->backend)->check(*manifest, error);
  } catch (const std::bad_alloc&) {
    *error = "model file '" + path + "' names resources too large to read";
    return false;
  }
}

}  // namespace velmora
