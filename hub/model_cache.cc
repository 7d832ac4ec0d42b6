/*
 * Builds and checks paths in the on-disk model cache and changes its links, refs, marks and locks.
 * Names are checked before they become snapshot or mark paths, and links and refs are made under a
 * temporary name and renamed, so that other processes see either the old entry or the new one.
 * lock_file serves callers that must be alone while they work on an entry; the functions here that
 * write do not take a lock themselves.
 */
#include "hub/model_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "hub/model_name.h"

namespace {

// Reads errno, so it has to be called before another system call can change it.
std::string system_reason(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::string parent_folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// A name for a temporary file beside path that no other thread or process uses at once.
std::string unique_beside(const std::string& path) {
  // The process id keeps processes apart and the counter keeps threads apart, as in
  // "main.tmp.4211.0". Staying in the same folder keeps the later rename within one file system,
  // where it replaces in one step.
  static std::atomic<unsigned> counter{0};
  return path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

bool write_whole_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Buffered bytes may reach the disk only now, so a full disk can first show at close; the stream
  // is tested after it.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

// "org/name" gives "models--org--name" and a bare "name" gives "models--name". One replacement is
// enough, since valid_repo_id lets through at most one '/'.
std::string repo_folder_name(const std::string& repo_id) {
  std::string name = "models--" + repo_id;
  const size_t slash = name.find('/');
  if (slash != std::string::npos) name.replace(slash, 1, "--");
  return name;
}

// Walks the parts between slashes. "a/b.txt" passes; "a//b" and "a/" fail on an empty part and
// "a/../b" on "..", while "a..b" is an ordinary name and passes.
bool safe_repo_filename(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    const std::string part =
        name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

bool safe_path_component(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string pointer_path(const std::string& storage, const std::string& commit,
                         const std::string& file) {
  if (!safe_path_component(commit) || !safe_repo_filename(file)) return "";
  return storage + "/snapshots/" + commit + "/" + file;
}

// A full commit hash is returned without a look at the disk, so the result does not show that a
// snapshot exists. revision goes into the path as given; valid_revision is the check that keeps it
// under refs/.
std::string cached_commit(const std::string& storage, const std::string& revision) {
  if (is_commit_hash(revision)) return revision;
  std::ifstream ref(storage + "/refs/" + revision);
  if (!ref) return "";
  std::ostringstream text;
  text << ref.rdbuf();
  std::string commit = text.str();
  // Refs are written here without a newline, but one that ends in white space is still understood.
  while (!commit.empty() && std::isspace(static_cast<unsigned char>(commit.back()))) {
    commit.pop_back();
  }
  return safe_path_component(commit) ? commit : "";
}

bool file_exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Makes the folders from the top down: "/a/b" gives an empty path, which is skipped, then "/a",
// then "/a/b". A folder that exists already is fine, so two processes may make the same tree at
// once.
bool make_folders(const std::string& folder, std::string* error) {
  std::string path;
  size_t start = 0;
  while (start <= folder.size()) {
    size_t slash = folder.find('/', start);
    if (slash == std::string::npos) slash = folder.size();
    path = folder.substr(0, slash);
    start = slash + 1;
    if (path.empty()) continue;
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
      *error = system_reason("cannot make the folder", path);
      return false;
    }
  }
  // mkdir also reports EEXIST when a plain file has the name, so the end result is checked.
  struct stat info;
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *error = "cannot make the folder " + folder + ": something else is there";
    return false;
  }
  return true;
}

bool link_snapshot_file(const std::string& storage, const std::string& commit,
                        const std::string& file, const std::string& etag, std::string* error) {
  const std::string pointer = pointer_path(storage, commit, file);
  if (pointer.empty() || !safe_path_component(etag)) {
    *error = "refusing the unsafe snapshot path " + commit + "/" + file;
    return false;
  }
  // From snapshots/<commit>/<folders of file>/ back up to the repository's folder.
  std::string target = "../../";
  for (char c : file) {
    if (c == '/') target += "../";
  }
  target += "blobs/" + etag;

  char existing[4096];
  // readlink adds no NUL, hence the explicit length below. It returns -1 when nothing is there or
  // the entry is not a link, and the link is then made.
  const ssize_t length = readlink(pointer.c_str(), existing, sizeof existing);
  if (length > 0 && std::string(existing, length) == target) return true;

  if (!make_folders(parent_folder(pointer), error)) return false;
  const std::string temporary = unique_beside(pointer);
  // symlink refuses a name that is taken, so it cannot replace an old link itself; the rename
  // below does.
  if (symlink(target.c_str(), temporary.c_str()) != 0) {
    *error = system_reason("cannot make the link", temporary);
    return false;
  }
  if (rename(temporary.c_str(), pointer.c_str()) != 0) {
    *error = system_reason("cannot put the link in place at", pointer);
    // The reason is taken before this call, since unlink may change errno.
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool write_ref(const std::string& storage, const std::string& revision, const std::string& commit,
               std::string* error) {
  if (revision == commit) return true;
  // A ref that is right already is not rewritten.
  if (cached_commit(storage, revision) == commit) return true;
  const std::string ref = storage + "/refs/" + revision;
  if (!make_folders(parent_folder(ref), error)) return false;
  const std::string temporary = unique_beside(ref);
  if (!write_whole_file(temporary, commit)) {
    *error = system_reason("cannot write", temporary);
    unlink(temporary.c_str());
    return false;
  }
  if (rename(temporary.c_str(), ref.c_str()) != 0) {
    *error = system_reason("cannot put in place", ref);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Checks the names itself and returns in silence when they are unsafe, as the caller gets no
// result to look at.
void mark_absent(const std::string& storage, const std::string& commit, const std::string& file) {
  if (!safe_path_component(commit) || !safe_repo_filename(file)) return;
  const std::string mark = storage + "/.no_exist/" + commit + "/" + file;
  std::string ignored;
  if (!make_folders(parent_folder(mark), &ignored)) return;
  const int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) close(fd);
}

// An existing tag is left untouched, and a failed write is ignored because the cache works without
// it.
void tag_cache_folder(const std::string& cache) {
  const std::string tag = cache + "/CACHEDIR.TAG";
  if (access(tag.c_str(), F_OK) == 0) return;
  write_whole_file(
      tag,
      "Signature: 8a477f597d28d172789f06886806bc55\n"
      "# This file is a cache directory tag: backup tools may leave this folder out.\n");
}

file_lock::~file_lock() {
  if (fd >= 0) close(fd);  // closing the last descriptor releases the flock
}

// Opens, locks, then checks that the path still names the locked file, and begins again if not. On
// success *lock owns the descriptor. O_CLOEXEC matters: a program started meanwhile would
// otherwise inherit the descriptor and keep the lock held after we close ours.
bool lock_file(const std::string& path, const std::function<void()>& on_wait, file_lock* lock,
               std::string* error) {
  if (!make_folders(parent_folder(path), error)) return false;
  bool told = false;
  while (true) {
    // Group-writable, as the hub's client makes them, so that users sharing a cache can wait.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0664);
    if (fd < 0) {
      *error = system_reason("cannot open the lock file", path);
      return false;
    }
    // The first try does not block, so on_wait is called only when someone else holds the lock.
    int locked = flock(fd, LOCK_EX | LOCK_NB);
    if (locked != 0 && errno == EWOULDBLOCK) {
      if (!told && on_wait) on_wait();
      told = true;
      do {
        // A signal can interrupt the wait without the lock being granted, so it is resumed.
        locked = flock(fd, LOCK_EX);
      } while (locked != 0 && errno == EINTR);
    }
    if (locked != 0) {
      *error = system_reason("cannot lock", path);
      close(fd);
      return false;
    }
    // Granted on the file that the path still names? One removed or replaced while we waited
    // would exclude nobody.
    struct stat held, named;
    // Suppose the holder deletes the file while we wait: we get the lock on the deleted file,
    // while a newcomer creates the path anew and locks that one. Comparing device and inode shows
    // the difference, and the next round opens the file now at the path.
    if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      // A lock that *lock held before is given up only once the new one is granted. It must not be
      // on the same path: flock treats the two descriptors as rivals, and the wait would not end.
      if (lock->fd >= 0) close(lock->fd);
      lock->fd = fd;
      return true;
    }
    close(fd);
  }
}
