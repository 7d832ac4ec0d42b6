#include "engine/private_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace velmora {
namespace {

bool write_all(int fd, const char* next, size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(fd, next, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    next += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void release(private_file* f) {
  if (f->fd >= 0) ::close(f->fd);
  if (!f->named_path.empty()) ::unlink(f->named_path.c_str());
  f->fd = -1;
  f->named_path.clear();
  f->path.clear();
}

// What fills a new private file, through the descriptor it is given; false when that failed.
using filler = bool (*)(int fd, const void* source);

// An anonymous file reached through /proc: the recogniser's fopen() of that path opens the
// same file afresh, from its start. Once filled it is sealed: neither this process nor one that
// reaches it through /proc can change it any more. Fails where memfd or /proc is not available.
bool fill_anonymous(filler fill, const void* source, private_file* file) {
  const int fd = memfd_create("velmora", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return false;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (!fill(fd, source) || ::access(path.c_str(), R_OK) != 0) {
    ::close(fd);
    return false;
  }
  fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  file->fd = fd;
  file->path = path;
  return true;
}

bool fill_temporary(filler fill, const void* source, private_file* file, std::string* error) {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = (dir != nullptr && dir[0] != '\0') ? dir : "/tmp";
  pattern += "/velmora-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    *error = "cannot create a temporary file in '" + pattern.substr(0, pattern.rfind('/')) +
             "': " + std::strerror(errno);
    return false;
  }
  const bool written = fill(fd, source);
  const int failure = errno;
  ::close(fd);
  if (!written) {
    ::unlink(name.data());
    *error = std::string("cannot write a temporary file: ") + std::strerror(failure);
    return false;
  }
  file->named_path = name.data();
  file->path = file->named_path;
  return true;
}

bool fill_private(filler fill, const void* source, private_file_kind kind, private_file* file,
                  std::string* error) {
  private_file made;
  if (kind == private_file_kind::any && fill_anonymous(fill, source, &made)) {
    *file = std::move(made);
    return true;
  }
  if (!fill_temporary(fill, source, &made, error)) return false;
  *file = std::move(made);
  return true;
}

bool write_text(int fd, const void* source) {
  const std::string& content = *static_cast<const std::string*>(source);
  return write_all(fd, content.data(), content.size());
}

constexpr size_t kCopyPieceBytes = 1 << 20;

// Copies an open regular file whole, from its start (again, when a first try failed).
bool copy_bytes(int fd, const void* source) {
  const int from = *static_cast<const int*>(source);
  if (::lseek(from, 0, SEEK_SET) != 0) return false;
  std::vector<char> piece(kCopyPieceBytes);
  for (;;) {
    const ssize_t n = ::read(from, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!write_all(fd, piece.data(), static_cast<size_t>(n))) return false;
  }
}

}  // namespace

private_file::private_file(private_file&& other) noexcept
    : path(std::move(other.path)), fd(other.fd), named_path(std::move(other.named_path)) {
  other.fd = -1;
  other.path.clear();
  other.named_path.clear();
}

private_file& private_file::operator=(private_file&& other) noexcept {
  if (this != &other) {
    release(this);
    path = std::move(other.path);
    fd = other.fd;
    named_path = std::move(other.named_path);
    other.fd = -1;
    other.path.clear();
    other.named_path.clear();
  }
  return *this;
}

private_file::~private_file() { release(this); }

bool write_private_file(const std::string& content, private_file_kind kind, private_file* file,
                        std::string* error) {
  return fill_private(write_text, &content, kind, file, error);
}

path_kind copy_to_private_file(const std::string& path, private_file* file, std::string* error) {
  if (path.empty()) return path_kind::missing;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return path_kind::missing;
    *error = "cannot open '" + path + "': " + std::strerror(errno);
    return path_kind::unreadable;
  }
  struct stat st;
  path_kind kind = path_kind::other;
  if (fstat(fd, &st) != 0) {
    kind = path_kind::unreadable;
    *error = "cannot read '" + path + "': " + std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    kind = path_kind::folder;
  } else if (S_ISREG(st.st_mode)) {
    kind = path_kind::regular;
  }
  if (kind == path_kind::regular &&
      !fill_private(copy_bytes, &fd, private_file_kind::any, file, error)) {
    kind = path_kind::unreadable;
  }
  ::close(fd);
  return kind;
}

}  // namespace velmora
