/*
 * Finds the start-up model and the model checker through the running executable's folder, trying
 * the places in order and taking the first that passes an access test. A miss is not reported
 * here: it shows only in the returned path.
 */
#include "server/startup/model_location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "server/records/settings.h"

namespace {

bool is_file(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

bool is_program(const std::string& path) {
  struct stat st;
  // Folders usually carry the execute bit too, so X_OK alone would accept one.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Folder of the running executable, empty when the system does not tell.
std::string program_folder() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "";
  // readlink writes no terminating zero, so the returned length bounds the string.
  const std::string program(path, static_cast<size_t>(length));
  const size_t slash = program.rfind('/');
  return slash == std::string::npos ? "" : program.substr(0, slash);
}

}  // namespace

std::string locate_model(const std::string& model) {
  const std::string default_model = decode_settings{}.model;
  // A missing path other than the default comes back as is, so a mistyped name never loads the
  // shipped model instead.
  if (model != default_model || is_file(model)) return model;
  const std::string folder = program_folder();
  if (folder.empty()) return model;
  for (const std::string& candidate :
       {folder + "/../share/velmora/" + default_model, folder + "/../" + default_model}) {
    if (is_file(candidate)) return candidate;
  }
  return model;
}

std::string locate_model_checker() {
  const std::string folder = program_folder();
  if (folder.empty()) return "";
  const std::string name = "velmora-model-check";
  for (const std::string& candidate : {folder + "/" + name, folder + "/../lib/velmora/" + name}) {
    if (is_program(candidate)) return candidate;
  }
  return "";
}
