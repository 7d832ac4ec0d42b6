/*
 * Puts a string into a file that can be opened by path, and ties that file's life to the object
 * holding it. An in-memory file is tried first where the kind permits it, then a named temporary
 * one. Either route fills a local object that is moved into the caller's only on success, so a
 * failed call leaves the caller's file as it was. Destruction and move assignment share one
 * release step.
 */
#include "engine/private_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace velmora {
namespace {

bool write_all(int fd, const std::string& content) {
  const char* next = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, next, left);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too; retrying it could loop forever. A short write merely
    // advances next.
    if (n <= 0) return false;
    next += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Handles both kinds of file, and resets the fields so that a second call does nothing.
void release(private_file* f) {
  if (f->fd >= 0) ::close(f->fd);
  if (!f->named_path.empty()) ::unlink(f->named_path.c_str());
  f->fd = -1;
  f->named_path.clear();
  f->path.clear();
}

// An anonymous file reached through /proc: the recogniser's fopen() of that path opens the
// same file afresh, from its start. Fails where memfd or /proc is not available.
bool write_anonymous(const std::string& content, private_file* file) {
  const int fd = memfd_create("velmora", MFD_CLOEXEC);
  if (fd < 0) return false;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (!write_all(fd, content) || ::access(path.c_str(), R_OK) != 0) {
    ::close(fd);
    return false;
  }
  // The descriptor must stay open: a path such as /proc/self/fd/7 resolves only while descriptor 7
  // is open.
  file->fd = fd;
  file->path = path;
  return true;
}

bool write_temporary(const std::string& content, private_file* file, std::string* error) {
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
  const bool written = write_all(fd, content);
  ::close(fd);
  if (!written) {
    ::unlink(name.data());
    *error = std::string("cannot write a temporary file: ") + std::strerror(errno);
    return false;
  }
  file->named_path = name.data();
  file->path = file->named_path;
  return true;
}

}  // namespace

private_file::private_file(private_file&& other) noexcept
    : path(std::move(other.path)), fd(other.fd), named_path(std::move(other.named_path)) {
  // Without this reset, the destructor of other would close the descriptor that now belongs here.
  other.fd = -1;
  other.path.clear();
  other.named_path.clear();
}

private_file& private_file::operator=(private_file&& other) noexcept {
  // On self-assignment, release() would destroy the very file to be kept.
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
  private_file made;
  // A failure here sets no error; it only leads on to the temporary file.
  if (kind == private_file_kind::any && write_anonymous(content, &made)) {
    *file = std::move(made);
    return true;
  }
  if (!write_temporary(content, &made, error)) return false;
  *file = std::move(made);
  return true;
}

}  // namespace velmora
