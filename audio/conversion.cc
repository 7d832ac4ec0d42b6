#include "audio/conversion.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/velmora.h"

extern char** environ;

namespace {

const char conversion_failed[] = "FFmpeg conversion failed.";
const char remove_failed[] = "Failed to remove the original file.";
const char rename_failed[] = "Failed to rename the temporary file.";

// The folder for temporary files. A relative TMPDIR gets a leading "./", so that no name made
// in it can be read by a program as an option ("-...") or as a protocol ("name:...").
std::string temporary_folder() {
  const char* tmpdir = getenv("TMPDIR");
  std::string folder = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : P_tmpdir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder[0] != '/') folder = "./" + folder;
  return folder;
}

bool write_all(int fd, const std::string& content) {
  const char* next = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t written = write(fd, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    next += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

bool run_program(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  // The program reads nothing from the server's standard input (an interactive ffmpeg would
  // otherwise take keystrokes from the terminal), and its diagnostics join its normal output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);

  // What the server printed so far comes before the program's output.
  std::fflush(stdout);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool write_temporary_wav(const std::string& content, std::string& path) {
  const std::string folder = temporary_folder();
  std::string name = folder + "/velmora-XXXXXX.wav";
  // mkostemps makes the name and creates the file (mode 0600) in one step, so no other process
  // can take the name in between; close-on-exec keeps it out of programs other threads start.
  const int fd = mkostemps(&name[0], 4, O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "%s: failed to create a temporary file in '%s': %s\n", __func__,
                 folder.c_str(), std::strerror(errno));
    return false;
  }
  int error = write_all(fd, content) ? 0 : errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    std::fprintf(stderr, "%s: failed to write the temporary file '%s': %s\n", __func__,
                 name.c_str(), std::strerror(error));
    unlink(name.c_str());
    return false;
  }
  path = name;
  return true;
}

bool convert_upload_to_wav(const std::string& path, std::string& reason) {
  const std::string temp = path + "_temp.wav";
  // The output name is derived from a name others can see, so it is claimed here first: ffmpeg
  // then overwrites a file of ours and never follows a link someone else placed under it.
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    reason = conversion_failed;
    return false;
  }
  close(fd);

  if (!run_program(
          {"ffmpeg", "-i", path, "-y", "-ar", std::to_string(VELMORA_SAMPLE_RATE), "-ac", "1", "-c:a", "pcm_s16le", temp})) {
    std::remove(temp.c_str());
    reason = conversion_failed;
    return false;
  }
  if (std::remove(path.c_str()) != 0) {
    std::remove(temp.c_str());
    reason = remove_failed;
    return false;
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    reason = rename_failed;
    return false;
  }
  return true;
}
