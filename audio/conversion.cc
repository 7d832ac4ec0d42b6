#include "audio/conversion.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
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

// The last two non-empty lines of a program's output, gathered as the output arrives in
// pieces: an error often takes two, the cause and then what it stopped. Carriage returns end
// lines too, as progress lines are rewritten in place with them.
class line_tail {
 public:
  void add(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (c == '\n' || c == '\r') {
        if (!current_.empty()) {
          previous_ = std::move(last_);
          last_ = std::move(current_);
        }
        current_.clear();
      } else if (current_.size() < max_line) {
        current_ += c;
      }
    }
  }
  std::string closing_lines() const {
    std::vector<const std::string*> lines;
    for (const std::string* line : {&previous_, &last_, &current_}) {
      if (!line->empty()) lines.push_back(line);
    }
    if (lines.size() > 2) lines.erase(lines.begin());
    std::string joined;
    for (const std::string* line : lines) joined += (joined.empty() ? "" : " / ") + *line;
    return joined;
  }

 private:
  static constexpr size_t max_line = 1000;
  std::string current_;
  std::string last_;
  std::string previous_;
};

using steady = std::chrono::steady_clock;

// Waits for the child to end, up to deadline (none when has_deadline is false). Returns true
// with status set when it ended.
bool reap(pid_t pid, bool has_deadline, steady::time_point deadline, int& status) {
  for (;;) {
    const pid_t ended = waitpid(pid, &status, has_deadline ? WNOHANG : 0);
    if (ended == pid) return true;
    if (ended < 0 && errno != EINTR) return false;
    if (has_deadline) {
      if (steady::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

// close_range's flag that marks the descriptors close-on-exec instead of closing them (Linux
// 5.11), so that the pipe that reports a failed exec stays open up to the exec.
constexpr unsigned kCloseRangeCloexec = 4;

// The file that exec would run for name: name itself when it holds a '/', else the first
// executable regular file of that name in the folders of PATH (as execvp searches them).
// Empty when there is none.
std::string program_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  const std::string folders = path != nullptr ? path : "/bin:/usr/bin";
  for (size_t start = 0;;) {
    const size_t end = folders.find(':', start);
    std::string folder = folders.substr(start, end == std::string::npos ? end : end - start);
    if (folder.empty()) folder = ".";
    const std::string candidate = folder + "/" + name;
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

// The temporary files of a server carry its process id: "velmora-<pid>-XXXXXX.wav", and
// ffmpeg's output beside it, the same name with "_temp.wav" appended. The pid of a name of
// that form; 0 when name is of another form.
pid_t owner_of_temporary_file(const std::string& name) {
  const std::string prefix = "velmora-";
  if (name.compare(0, prefix.size(), prefix) != 0) return 0;
  size_t at = prefix.size();
  long long pid = 0;
  const size_t digits_start = at;
  while (at < name.size() && name[at] >= '0' && name[at] <= '9' && at - digits_start < 10) {
    pid = pid * 10 + (name[at] - '0');
    ++at;
  }
  if (at == digits_start || pid <= 0 || pid > 0x7fffffff || at >= name.size() || name[at] != '-') {
    return 0;
  }
  const std::string rest = name.substr(at + 1);  // what mkostemps made of "XXXXXX", and more
  if (rest.size() < 6) return 0;
  for (size_t i = 0; i < 6; ++i) {
    if (!std::isalnum(static_cast<unsigned char>(rest[i]))) return 0;
  }
  const std::string ending = rest.substr(6);
  if (ending != ".wav" && ending != ".wav_temp.wav") return 0;
  return static_cast<pid_t>(pid);
}

// The lowest of the sample rates in ffprobe's "sample_rate=N" lines, 0 when none names one
// (no audio stream, or rates it could not tell: "N/A", "0").
long lowest_sample_rate(const std::string& output) {
  const std::string key = "sample_rate=";
  long lowest = 0;
  for (size_t at = output.find(key); at != std::string::npos; at = output.find(key, at + 1)) {
    if (at > 0 && output[at - 1] != '\n') continue;
    long rate = 0;
    size_t i = at + key.size();
    for (; i < output.size() && std::isdigit(static_cast<unsigned char>(output[i])) &&
           rate < 1000000000;
         ++i) {
      rate = rate * 10 + (output[i] - '0');
    }
    if (rate > 0 && (lowest == 0 || rate < lowest)) lowest = rate;
  }
  return lowest;
}

}  // namespace

run_outcome run_program(const std::vector<std::string>& args, const run_options& options) {
  run_outcome outcome;
  if (args.empty()) {
    outcome.closing_lines = "no program given";
    return outcome;
  }
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Found here, as the child may do nothing but system calls between fork and exec.
  const std::string program = program_path(args[0]);
  if (program.empty()) {
    outcome.closing_lines = args[0] + ": " + std::strerror(ENOENT);
    return outcome;
  }
  // Close-on-exec, so that programs started by other threads meanwhile do not hold them open.
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    outcome.closing_lines = std::string("no pipe: ") + std::strerror(errno);
    return outcome;
  }
  int exec_report[2];  // the child's errno when exec fails; closed by a successful exec
  if (pipe2(exec_report, O_CLOEXEC) != 0) {
    outcome.closing_lines = std::string("no pipe: ") + std::strerror(errno);
    close(output[0]);
    close(output[1]);
    return outcome;
  }
  const int null_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const long max_fd = sysconf(_SC_OPEN_MAX);

  // What the server printed so far comes before the program's output.
  std::fflush(stdout);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The program dies with the server: SIGKILL when the thread that started it ends (it waits
    // for the program, so only the server's own end ends it first), and at once if the server
    // ended before the request took effect.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      const int error = errno;
      (void)!write(exec_report[1], &error, sizeof error);
      _exit(127);
    }
    if (getppid() != parent) _exit(127);
    // A group of its own (set on both sides of the fork, so that it holds before either goes
    // on): the time limit ends whatever the program started as well.
    setpgid(0, 0);
    // The server ignores SIGPIPE and its threads may block signals; the program starts with
    // neither.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // It reads nothing from the server's standard input (an interactive ffmpeg would otherwise
    // take keystrokes from the terminal), and its diagnostics join its normal output.
    if (null_input < 0 || dup2(null_input, 0) < 0 || dup2(output[1], 1) < 0 ||
        dup2(output[1], 2) < 0) {
      const int error = errno;
      (void)!write(exec_report[1], &error, sizeof error);
      _exit(127);
    }
    // Nothing of the server's (listening socket, client connections, files) reaches it; the
    // report pipe closes itself on exec.
    if (syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) != 0) {
      for (long fd = 3; fd < max_fd; ++fd) {
        if (fd != exec_report[1]) close(static_cast<int>(fd));
      }
    }
    execve(program.c_str(), argv.data(), environ);
    const int error = errno;
    (void)!write(exec_report[1], &error, sizeof error);
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);
  if (null_input >= 0) close(null_input);
  close(output[1]);
  close(exec_report[1]);
  int exec_error = pid < 0 ? errno : 0;
  if (pid > 0) {
    ssize_t got;
    while ((got = read(exec_report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof exec_error)) exec_error = 0;
  }
  close(exec_report[0]);
  if (exec_error != 0) {
    if (pid > 0) {
      int ignored = 0;
      reap(pid, false, steady::now(), ignored);
    }
    close(output[0]);
    outcome.closing_lines = args[0] + ": " + std::strerror(exec_error);
    return outcome;
  }

  const bool has_deadline = options.time_limit_ms > 0;
  const steady::time_point deadline =
      steady::now() + std::chrono::milliseconds(has_deadline ? options.time_limit_ms : 0);
  line_tail tail;
  auto take = [&](const char* data, ssize_t size) {
    tail.add(data, static_cast<size_t>(size));
    if (outcome.output.size() < options.keep_output_bytes) {
      outcome.output.append(data, std::min(static_cast<size_t>(size),
                                           options.keep_output_bytes - outcome.output.size()));
    }
    if (options.echo_output) {
      std::fwrite(data, 1, static_cast<size_t>(size), stdout);
      std::fflush(stdout);
    }
  };
  bool ended = false;
  int status = 0;
  char buffer[4096];
  // Output is read until the pipe closes or the program has ended, whichever comes first:
  // something it started may hold the pipe open after it has gone.
  for (bool open = true; open;) {
    int wait_ms = 50;
    if (has_deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
      if (left.count() <= 0) break;
      if (left.count() < wait_ms) wait_ms = static_cast<int>(left.count());
    }
    pollfd ready{output[0], POLLIN, 0};
    if (poll(&ready, 1, wait_ms) > 0) {
      const ssize_t got = read(output[0], buffer, sizeof buffer);
      if (got > 0) {
        take(buffer, got);
      } else if (got == 0 || errno != EINTR) {
        open = false;
      }
    }
    if (open && waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      // What it wrote before it ended is in the pipe still: a pipe's worth is read, without
      // waiting for more.
      fcntl(output[0], F_SETFL, O_NONBLOCK);
      size_t drained = 0;
      for (ssize_t got; drained < (1u << 16) && (got = read(output[0], buffer, sizeof buffer)) > 0;
           drained += static_cast<size_t>(got)) {
        take(buffer, got);
      }
      break;
    }
  }
  close(output[0]);
  if (!ended) ended = reap(pid, has_deadline, deadline, status);
  if (!ended) {
    kill(-pid, SIGKILL);
    reap(pid, false, deadline, status);
    outcome.timed_out = true;
    outcome.closing_lines = args[0] + " ran longer than " + std::to_string(options.time_limit_ms) +
                            " ms and was killed";
    return outcome;
  }
  outcome.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  outcome.closing_lines = tail.closing_lines();
  if (outcome.closing_lines.empty() && WIFSIGNALED(status)) {
    outcome.closing_lines = args[0] + " was ended by signal " + std::to_string(WTERMSIG(status));
  }
  return outcome;
}

bool run_program(const std::vector<std::string>& args) {
  return run_program(args, run_options{}).succeeded;
}

bool write_temporary_wav(const std::string& content, std::string& path) {
  const std::string folder = temporary_folder();
  std::string name = folder + "/velmora-" + std::to_string(getpid()) + "-XXXXXX.wav";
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

size_t remove_stale_temporary_files() {
  const std::string folder = temporary_folder();
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const uid_t self = geteuid();
  const pid_t own = getpid();
  std::vector<std::string> stale;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    const pid_t owner = owner_of_temporary_file(name);
    if (owner == 0) continue;
    // A process of that number that runs (ours or another user's) may own the file; this
    // process has made none yet, so a file with its own number is an earlier process's.
    if (owner != own && (kill(owner, 0) == 0 || errno == EPERM)) continue;
    const std::string path = folder + "/" + name;
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == self) {
      stale.push_back(path);
    }
  }
  closedir(dir);
  size_t removed = 0;
  for (const std::string& path : stale) removed += unlink(path.c_str()) == 0;
  return removed;
}

const char* const conversion_formats =
    "aac,ac3,aiff,amr,ape,asf,au,avi,caf,dts,eac3,flac,flv,matroska,mov,mp3,mpc,mpc8,mpeg,"
    "mpegts,ogg,tak,tta,w64,wav,wv";

bool convert_upload_to_wav(const std::string& path, const conversion_options& options,
                           std::string& reason, std::string& cause) {
  // The rates come from the headers, which ffprobe reads without decoding the audio; a
  // playlist or a list of files is refused here as ffmpeg would refuse it.
  run_options probing;
  probing.time_limit_ms = options.time_limit_s * 1000;
  probing.echo_output = options.show_log;
  probing.keep_output_bytes = 4096;
  const run_outcome probed =
      run_program({"ffprobe", "-v", "error", "-protocol_whitelist", "file", "-format_whitelist",
                   conversion_formats, "-select_streams", "a", "-show_entries",
                   "stream=sample_rate", "-of", "default=noprint_wrappers=1", path},
                  probing);
  if (!probed.succeeded) {
    cause = probed.timed_out ? "ffprobe ran longer than " + std::to_string(options.time_limit_s) +
                                   " s and was killed"
                             : probed.closing_lines;
    if (cause.empty()) cause = "ffprobe failed without a message";
    reason = conversion_failed;
    return false;
  }
  const long rate = lowest_sample_rate(probed.output);
  if (rate > 0 && rate < min_sample_rate_hz) {
    reason = "The audio's sample rate of " + std::to_string(rate) + " Hz is below " +
             std::to_string(min_sample_rate_hz) + " Hz.";
    cause = "an audio stream at " + std::to_string(rate) + " Hz, which no speech recording has";
    return false;
  }

  const std::string temp = path + "_temp.wav";
  // The output name is derived from a name others can see, so it is claimed here first: ffmpeg
  // then overwrites a file of ours and never follows a link someone else placed under it.
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    cause = "cannot create '" + temp + "': " + std::strerror(errno);
    reason = conversion_failed;
    return false;
  }
  close(fd);

  std::vector<std::string> args = {"ffmpeg"};
  if (!options.show_log) args.insert(args.end(), {"-hide_banner", "-loglevel", "error"});
  // The upload is the only input: a playlist or list format inside it could otherwise name
  // other files of the server, or URLs, for ffmpeg to read, and a live playlist is re-read
  // forever.
  args.insert(args.end(), {"-protocol_whitelist", "file", "-format_whitelist", conversion_formats,
                           "-i", path, "-y"});
  // One second more than the limit is enough to tell that the audio is too long, and keeps
  // the output of a short, highly compressed upload from growing without bound.
  if (options.max_duration_s > 0) {
    args.insert(args.end(), {"-t", std::to_string(int64_t{options.max_duration_s} + 1)});
  }
  args.insert(args.end(),
              {"-ar", std::to_string(VELMORA_SAMPLE_RATE), "-ac", "1", "-c:a", "pcm_s16le", temp});

  run_options run;
  run.time_limit_ms = options.time_limit_s * 1000;
  run.echo_output = options.show_log;
  const run_outcome outcome = run_program(args, run);
  if (!outcome.succeeded) {
    std::remove(temp.c_str());
    cause = outcome.timed_out ? "ffmpeg ran longer than " + std::to_string(options.time_limit_s) +
                                    " s and was killed"
                              : outcome.closing_lines;
    if (cause.empty()) cause = "ffmpeg failed without a message";
    reason = conversion_failed;
    return false;
  }
  if (std::remove(path.c_str()) != 0) {
    cause = "cannot remove '" + path + "': " + std::strerror(errno);
    std::remove(temp.c_str());
    reason = remove_failed;
    return false;
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    cause = "cannot rename '" + temp + "': " + std::strerror(errno);
    std::remove(temp.c_str());
    reason = rename_failed;
    return false;
  }
  return true;
}
