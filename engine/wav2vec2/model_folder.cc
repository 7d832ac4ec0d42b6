#include "engine/wav2vec2/model_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::wav2vec2 {

namespace {

std::string in_folder(const std::string& folder, const char* name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Opens path read-only without waiting (a FIFO without a writer would hold a plain open) and
// returns the descriptor when it is a regular file, else -1 with *error set.
int open_regular(const std::string& path, struct stat* st, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = errno == ENOENT ? "is missing (or a link to nothing)"
                             : std::string("cannot be opened: ") + std::strerror(errno);
    return -1;
  }
  if (fstat(fd, st) != 0) {
    *error = std::string("cannot be examined: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  if (!S_ISREG(st->st_mode)) {
    *error = S_ISDIR(st->st_mode) ? "is a folder, not a file" : "is not a regular file";
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool looks_like_model_folder(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return lstat(in_folder(path, "config.json").c_str(), &st) == 0;
}

bool check_model_folder(const std::string& folder, model_folder_files* files, std::string* error) {
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) {
    *error = "the model folder " + folder + " cannot be found: " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = folder + " is not a folder";
    return false;
  }
  model_folder_files found;
  const struct {
    const char* name;
    std::string* path;
  } wanted[] = {
      {"config.json", &found.config},
      {"vocab.json", &found.vocabulary},
      {"preprocessor_config.json", &found.preprocessor},
      {"model.safetensors", &found.weights},
  };
  for (const auto& file : wanted) {
    const std::string path = in_folder(folder, file.name);
    // The name itself must be an entry of the folder; what a link there points to may lie
    // anywhere (the hub's snapshots link into the repository's blobs/).
    if (lstat(path.c_str(), &st) != 0) {
      *error = std::string(file.name) + " is missing from the model folder " + folder;
      return false;
    }
    std::string problem;
    const int fd = open_regular(path, &st, &problem);
    if (fd < 0) {
      *error = std::string(file.name) + " in the model folder " + folder + " " + problem;
      return false;
    }
    close(fd);
    *file.path = path;
  }
  *files = found;
  return true;
}

bool read_small_file(const std::string& path, size_t max_bytes, std::string* text,
                     std::string* error) {
  text->clear();
  struct stat st;
  const int fd = open_regular(path, &st, error);
  if (fd < 0) return false;
  // Read one byte past the limit rather than trusting the size: a file may grow meanwhile.
  std::string bytes(max_bytes + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(fd, &bytes[got], bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("cannot be read: ") + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got > max_bytes) {
    *error = "is larger than " + std::to_string(max_bytes) + " bytes";
    return false;
  }
  bytes.resize(got);
  *text = std::move(bytes);
  return true;
}

}  // namespace velmora::wav2vec2
