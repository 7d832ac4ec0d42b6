// The hub's cache layout on disk, shared with the hub's Python client, for the fetcher alone:
//
//   <cache>/models--<org>--<name>/
//     blobs/<etag>                    each file's content, named by its ETag
//     blobs/<etag>.incomplete         a download under way or cut, resumed by the next one
//     refs/<revision>                 the commit a branch or tag pointed at, no newline
//     snapshots/<commit>/<file>       relative symbolic link to ../../blobs/<etag>
//     .no_exist/<commit>/<file>       empty: the file is known not to be at that commit
//   <cache>/.locks/models--<org>--<name>/<etag>.lock   flock()ed while the blob is written
#ifndef VELMORA_HUB_MODEL_CACHE_H_
#define VELMORA_HUB_MODEL_CACHE_H_

#include <functional>
#include <string>

// "models--org--name": the repository's folder name in the cache.
std::string repo_folder_name(const std::string& repo_id);

// Whether name is safe as a file of a repository: relative, '/'-separated parts none of which
// is empty, "." or "..", no backslash or NUL. Such a name cannot reach outside snapshots/.
bool safe_repo_filename(const std::string& name);

// Whether text is safe as one folder or file name from the hub (a commit, an ETag): one or more
// of [A-Za-z0-9_-], as the hub's client requires.
bool safe_path_component(const std::string& text);

// <storage>/snapshots/<commit>/<file>; empty when commit or file is unsafe (see above), so that
// no pointer path ever lies outside snapshots/.
std::string pointer_path(const std::string& storage, const std::string& commit,
                         const std::string& file);

// The commit that refs/<revision> names, or revision itself when it is a commit hash; empty
// when neither (or when the ref holds something that is not a safe commit).
std::string cached_commit(const std::string& storage, const std::string& revision);

// Whether path exists, symbolic links followed (a dangling link is not a cached file).
bool file_exists(const std::string& path);

// Makes folder and its parents; false with the reason in *error.
bool make_folders(const std::string& folder, std::string* error);

// Points snapshots/<commit>/<file> at blobs/<etag> with a relative link, replacing what was
// there in one rename so that a reader never sees it missing. False with the reason.
bool link_snapshot_file(const std::string& storage, const std::string& commit,
                        const std::string& file, const std::string& etag, std::string* error);

// Makes refs/<revision> name commit (written to a temporary file and renamed), unless it already
// does or revision is the commit itself. False with the reason.
bool write_ref(const std::string& storage, const std::string& revision, const std::string& commit,
               std::string* error);

// Marks file as absent at commit (.no_exist/<commit>/<file>); failures are ignored, as the hub's
// client ignores them: the mark only saves a request.
void mark_absent(const std::string& storage, const std::string& commit, const std::string& file);

// Writes <cache>/CACHEDIR.TAG when missing, so that backup tools skip the cache.
void tag_cache_folder(const std::string& cache);

// An exclusive flock() on a lock file, released when the value is destroyed. Waiting for
// another holder calls on_wait once first. The lock is on the file that the path names when it
// is granted (a file replaced meanwhile is locked anew), so holders of the same path always
// exclude each other, in this process or another.
struct file_lock {
  int fd = -1;
  file_lock() = default;
  file_lock(const file_lock&) = delete;
  file_lock& operator=(const file_lock&) = delete;
  ~file_lock();
};
bool lock_file(const std::string& path, const std::function<void()>& on_wait, file_lock* lock,
               std::string* error);

#endif  // VELMORA_HUB_MODEL_CACHE_H_
