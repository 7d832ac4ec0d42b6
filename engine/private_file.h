// A file that only this process reads, holding text that the engine makes for the recogniser,
// whose loaders accept nothing but a path.
#ifndef VELMORA_ENGINE_PRIVATE_FILE_H_
#define VELMORA_ENGINE_PRIVATE_FILE_H_

#include <string>

namespace velmora {

// Owns the file: the path is valid while the object lives and the file is gone after it (also
// after a move-from object is destroyed). Not thread-safe; the path may be read concurrently.
struct private_file {
  private_file() = default;
  private_file(const private_file&) = delete;
  private_file& operator=(const private_file&) = delete;
  private_file(private_file&& other) noexcept;
  private_file& operator=(private_file&& other) noexcept;
  ~private_file();

  std::string path;        // what to hand to a loader; empty when nothing is held
  int fd = -1;             // the anonymous file behind a /proc/self/fd path, or -1
  std::string named_path;  // the temporary file to remove, or empty
};

// Where write_private_file may put the text.
enum class private_file_kind {
  any,        // an anonymous in-memory file, or a temporary file when that is not to be had
  temporary,  // a temporary file only (mode 0600 in TMPDIR, else /tmp)
};

// Writes content into a new private file and hands it over in *file (replacing what it held).
// The anonymous file leaves nothing on disk even when the process is killed; a temporary file
// stays there in that case only. Returns false with a one-line *error when neither can be made.
bool write_private_file(const std::string& content, private_file_kind kind, private_file* file,
                        std::string* error);

}  // namespace velmora

#endif  // VELMORA_ENGINE_PRIVATE_FILE_H_
