// Opening the files that a model names without letting what stands at a path make the engine
// wait: a FIFO without a writer, a terminal or a device would hold a plain open() or read()
// for as long as nobody writes to it.
#ifndef VELMORA_ENGINE_REGULAR_FILE_H_
#define VELMORA_ENGINE_REGULAR_FILE_H_

#include <cstddef>
#include <string>

namespace velmora {

// What a path names, judged by what opening it gave.
enum class path_kind {
  missing,     // nothing at the path, or a folder on the way is missing
  regular,     // a regular file (symbolic links followed)
  folder,      // a directory
  other,       // a FIFO, a device or a socket: something that may never end or never answer
  unreadable,  // something exists but cannot be opened for reading (permissions, a terminal
               // that is not ours, ...)
};

// Opens path read-only and non-blocking, and judges the type of the file that was opened
// (not of the path looked up again later). For a regular file, *head (when not null) gets its
// first max_bytes bytes, or all of a shorter file, and *size (when not null) its size;
// otherwise *head is emptied and *size is 0. Never waits for a writer and never reads
// anything but a regular file.
path_kind open_and_read_start(const std::string& path, size_t max_bytes, std::string* head,
                              size_t* size = nullptr);

}  // namespace velmora

#endif  // VELMORA_ENGINE_REGULAR_FILE_H_
