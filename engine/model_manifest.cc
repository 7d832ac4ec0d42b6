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
// starting with '#', or `key = value` (blanks around '=' optional). All five keys are
// required, each once; an unknown key, a repeated key or a backend other than pocketsphinx
// is an error. Relative paths are taken from the folder that holds the manifest, so a
// model folder can be moved as a whole.
#include "engine/model_manifest.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/languages.h"

namespace velmora {
namespace {

constexpr const char* kMagic = "velmora-model 1";
// A manifest is a few hundred bytes; anything much larger is not one, and refusing it early
// keeps a mistaken path to a multi-gigabyte file from being read into memory.
constexpr off_t kMaxManifestBytes = 64 * 1024;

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

}  // namespace

bool read_model_manifest(const std::string& path, model_manifest* manifest, std::string* error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = "model file '" + path + "' does not exist";
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = "model file '" + path + "' is a directory";
    return false;
  }
  if (S_ISREG(st.st_mode) && st.st_size > kMaxManifestBytes) {
    *error = "model file '" + path + "' is not a velmora model manifest (too large)";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "model file '" + path + "' cannot be read";
    return false;
  }
  std::string content;
  {
    // Read at most the limit even from a device or pipe that never ends.
    std::string buffer(static_cast<size_t>(kMaxManifestBytes) + 1, '\0');
    in.read(&buffer[0], static_cast<std::streamsize>(buffer.size()));
    buffer.resize(static_cast<size_t>(in.gcount()));
    content.swap(buffer);
  }
  if (content.size() > static_cast<size_t>(kMaxManifestBytes)) {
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
    if (key != "backend" && key != "language" && key != "acoustic_model" &&
        key != "language_model" && key != "dictionary") {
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
  for (const char* key :
       {"backend", "language", "acoustic_model", "language_model", "dictionary"}) {
    if (!values.count(key)) {
      *error = "model file '" + path + "': missing key '" + key + "'";
      return false;
    }
  }
  if (values["backend"] != "pocketsphinx") {
    *error = "model file '" + path + "': unknown backend '" + values["backend"] + "'";
    return false;
  }
  if (language_id(values["language"].c_str()) < 0) {
    *error = "model file '" + path + "': unknown language '" + values["language"] + "'";
    return false;
  }
  const std::string folder = folder_of(path);
  manifest->backend = values["backend"];
  manifest->language = values["language"];
  manifest->acoustic_model = resolve(folder, values["acoustic_model"]);
  manifest->language_model = resolve(folder, values["language_model"]);
  manifest->dictionary = resolve(folder, values["dictionary"]);
  return true;
}

}  // namespace velmora
