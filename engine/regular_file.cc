/*
 * Opens the path once and takes type, size and leading bytes from that one descriptor, so a path
 * replaced meanwhile cannot mix two files.
 */
#include "engine/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

path_kind open_and_read_start(const std::string& path, size_t max_bytes, std::string* head,
                              size_t* size) {
  if (head != nullptr) head->clear();
  if (size != nullptr) *size = 0;
  if (path.empty()) return path_kind::missing;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means that a parent in the path is not a folder, so nothing can exist below it.
    return errno == ENOENT || errno == ENOTDIR ? path_kind::missing : path_kind::unreadable;
  }
  struct stat st;
  path_kind kind = path_kind::other;
  if (fstat(fd, &st) != 0) {
    kind = path_kind::unreadable;
  } else if (S_ISDIR(st.st_mode)) {
    kind = path_kind::folder;
  } else if (S_ISREG(st.st_mode)) {
    kind = path_kind::regular;
    if (size != nullptr) *size = static_cast<size_t>(st.st_size);
  }
  if (kind == path_kind::regular && head != nullptr && max_bytes > 0) {
    head->resize(max_bytes);
    size_t got = 0;
    while (got < max_bytes) {
      const ssize_t n = read(fd, &(*head)[got], max_bytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        kind = path_kind::unreadable;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    // Trims the buffer to what was read: a 3-byte file asked for 8 bytes leaves 3. A read error
    // discards the partial bytes.
    head->resize(kind == path_kind::regular ? got : 0);
  }
  close(fd);
  return kind;
}

}  // namespace velmora
