#include "tests/support/damaged_models.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_files.h"

namespace {

const std::string kInstalled = "/usr/share/pocketsphinx/model/en-us";

std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

// A model folder under parent whose acoustic model holds damaged_content as part; the
// manifest's path, or empty.
std::string make_model(const std::string& parent, const std::string& folder_name,
                       const std::string& part, const std::string& damaged_content) {
  const std::string folder = parent + "/" + folder_name;
  const std::string am = folder + "/am";
  if (mkdir(folder.c_str(), 0755) != 0 || mkdir(am.c_str(), 0755) != 0) return "";
  for (const std::string& name : files_in(kInstalled + "/en-us")) {
    const std::string path = am + "/" + name;
    const bool made = name == part ? write_file(path, damaged_content)
                                   : symlink((kInstalled + "/en-us/" + name).c_str(),
                                             path.c_str()) == 0;
    if (!made) return "";
  }
  const std::string manifest = folder + "/model.bin";
  const bool written = write_file(manifest,
                                  "velmora-model 1\n"
                                  "backend = pocketsphinx\n"
                                  "language = en\n"
                                  "acoustic_model = am\n"
                                  "language_model = " + kInstalled + "/en-us.lm.bin\n"
                                  "dictionary = " + kInstalled + "/cmudict-en-us.dict\n");
  return written ? manifest : "";
}

std::string with_feature_type(std::string params, const std::string& type) {
  const size_t at = params.find("-feat ");
  if (at == std::string::npos) return params + "-feat " + type + "\n";
  const size_t end = params.find('\n', at);
  return params.replace(at, end == std::string::npos ? std::string::npos : end - at,
                        "-feat " + type);
}

}  // namespace

std::vector<damaged_model> make_damaged_models(const std::string& parent) {
  const std::string am = kInstalled + "/en-us/";
  const struct {
    const char* name;
    const char* folder;
    const char* part;
    std::string content;
  } kinds[] = {
      {"mdef cut short", "short-mdef", "mdef", read_file(am + "mdef").substr(0, 5000)},
      {"unknown feature type", "bogus-feat", "feat.params",
       with_feature_type(read_file(am + "feat.params"), "bogus")},
      {"sendump cut short", "short-sendump", "sendump", read_file(am + "sendump").substr(0, 5000)},
  };
  std::vector<damaged_model> models;
  for (const auto& kind : kinds) {
    const std::string manifest = make_model(parent, kind.folder, kind.part, kind.content);
    if (manifest.empty()) return {};
    const std::string failure = std::string(kind.part) == "feat.params"
                                    ? "error: the check of model '" + manifest + "' failed"
                                    : std::string(kind.part) + "' is cut short";
    models.push_back({kind.name, manifest, failure});
  }
  return models;
}
