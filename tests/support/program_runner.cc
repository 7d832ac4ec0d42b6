/*
 * Both ways of running a program go through start_child, which forks, puts the given descriptors
 * in place of the standard streams and executes the program with the merged environment.
 * run_captured connects pipes and serves all three from one poll loop until both outputs close or
 * time runs out, then reaps the child. start_in_background connects files instead and returns the
 * process id, leaving the waiting to the caller.
 */
#include "tests/support/program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& entry : extra) {
    // The name keeps its '=', so "PATH=/x" replaces the PATH entry but leaves one such as
    // "PATHS=/y" alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (std::string& existing : env) {
      if (existing.compare(0, name.size(), name) == 0) {
        existing = entry;
        replaced = true;
      }
    }
    if (!replaced) env.push_back(entry);
  }
  return env;
}

namespace {

// The pointers refer to the strings' own storage, so texts must outlive them unchanged; the
// closing null is the end mark that exec expects.
std::vector<char*> pointers_of(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

void close_if_open(int& fd) {
  if (fd >= 0) close(fd);
  // The -1 makes a second call harmless, makes poll skip the entry, and ends the loop in
  // run_captured once both outputs have it.
  fd = -1;
}

// Forks a child that runs args (args[0] a path, or a name looked up on PATH) with in, out and
// err as its standard input, output and error, in dir (empty = ours). The child ends with
// status 127 when it cannot change to dir or run the program.
pid_t start_child(const std::vector<std::string>& arguments, const std::vector<std::string>& extra,
                  const std::string& dir, int in, int out, int err) {
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<std::string> args = arguments;
  std::vector<std::string> env = merged_environment(extra);
  std::vector<char*> argv = pointers_of(args);
  std::vector<char*> envp = pointers_of(env);
  const pid_t pid = fork();
  if (pid == 0) {
    // The copies made by dup2 do not inherit O_CLOEXEC, so 0, 1 and 2 stay open in the program
    // while the original descriptors close at exec.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
    execvpe(argv[0], argv.data(), envp.data());
    // Reached only when exec failed. _exit skips the exit handlers and the stdio buffers copied
    // from the parent, which would otherwise run or be written twice.
    _exit(127);
  }
  return pid;
}

}  // namespace

program_result run_captured(const program_run& run) {
  program_result result;
  if (run.args.empty()) return result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return result;

  const pid_t pid =
      start_child(run.args, run.env, run.working_dir, in_pipe[0], out_pipe[1], err_pipe[1]);
  // The parent must drop the child's ends: while it held a write end itself, reading the outputs
  // would never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  result.started = true;

  int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
  // A blocking write of a large input could deadlock, with the child stuck on a full output pipe
  // that we are not reading.
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  size_t written = 0;
  // With no input the pipe is closed at once, so a child that reads standard input sees end of
  // file.
  if (run.input.empty()) close_if_open(in_fd);
  // A child that ignores its input must not make us die of SIGPIPE.
  signal(SIGPIPE, SIG_IGN);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run.time_limit_s);
  while (out_fd >= 0 || err_fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      // The child is still reaped below, which sets signal to SIGKILL and leaves exit_status at
      // -1.
      kill(pid, SIGKILL);
      break;
    }
    // Built anew each turn with revents at 0, so when a signal interrupts poll nothing below acts
    // on old events.
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (poll(fds, 3, static_cast<int>(std::min<long>(left.count(), 1000))) < 0 && errno != EINTR)
      break;
    for (int k = 0; k < 2; ++k) {
      // A hang-up counts as well as data: read then returns what is left in the pipe, and 0 once
      // it is empty, which closes our end.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        (k == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_if_open(k == 0 ? out_fd : err_fd);
      }
    }
    if (in_fd >= 0 && fds[2].revents != 0) {
      // A write may take only part of the input; written keeps the place for the next turn.
      const ssize_t n = write(in_fd, run.input.data() + written, run.input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A child that closed its standard input gives EPIPE here; only the input is given up, and
      // its output is still collected.
      if (n < 0 && errno != EAGAIN && errno != EINTR) close_if_open(in_fd);
      if (written == run.input.size()) close_if_open(in_fd);
    }
  }
  close_if_open(in_fd);
  close_if_open(out_fd);
  close_if_open(err_fd);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program that could not be executed shows up here as started with exit status 127, because
  // the fork itself succeeded.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

pid_t start_in_background(const background_run& run) {
  if (run.args.empty()) return -1;
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = open(run.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open(run.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = -1;
  if (in >= 0 && out >= 0 && err >= 0) {
    pid = start_child(run.args, run.env, run.working_dir, in, out, err);
  }
  // The child has its own copies, so ours are closed in any case, including those that did open
  // when another one failed.
  for (const int fd : {in, out, err}) {
    if (fd >= 0) close(fd);
  }
  return pid;
}
