/*
 * Starts a server as a child process, waits until its port accepts connections, reads its captured
 * output and stops it. start_server fills the server_process that the other calls work on: pid
 * names the child until it has been collected, after which the exit status or signal tells how it
 * ended. server_alive does that collecting as well as the asking, so the waiting loops go through
 * it. The output lies in files under capture_dir, so it must be read before discard_server removes
 * the folder.
 */
#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/support/program_runner.h"
#include "tests/support/temp_files.h"

std::string server_binary_path() { return VELMORA_SERVER_BINARY; }

std::string source_dir() { return VELMORA_SOURCE_DIR; }

std::string shipped_model_path() { return source_dir() + "/models/quav-base.en.bin"; }

// Binds to port 0, for which the system picks a free port, and reads the choice back with
// getsockname. The socket is closed before the return, so the port is not reserved: start_server
// allows for losing it. Returns 0 on failure.
int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

namespace {

bool port_accepts(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A server bound to every interface is reached through loopback.
  const std::string target = host == "0.0.0.0" ? "127.0.0.1" : host == "::" ? "::1" : host;
  addrinfo* found = nullptr;
  if (getaddrinfo(target.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool accepted = false;
  // A name can resolve to several addresses, such as IPv6 and IPv4 ones for localhost; one that
  // accepts is enough. The connection is closed at once, with nothing sent.
  for (addrinfo* a = found; a != nullptr && !accepted; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    accepted = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    close(fd);
  }
  freeaddrinfo(found);
  return accepted;
}

void record_status(server_process& server, int status) {
  if (WIFEXITED(status)) server.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) server.signal = WTERMSIG(status);
  // Once collected, the pid may be given to another process, so it is forgotten here lest a later
  // call wait for it or signal it.
  server.pid = -1;
}

// The last occurrence wins: "--port 1 --port 2" gives "2". The result is empty when the option is
// absent or has nothing after it.
std::string value_after(const std::vector<std::string>& args, const std::string& option) {
  std::string value;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) value = args[i + 1];
  }
  return value;
}

pid_t spawn(const std::vector<std::string>& arguments, const server_options& options,
            const std::string& capture_dir) {
  background_run run;
  run.args = arguments;
  run.env = options.env;
  run.working_dir = options.working_dir.empty() ? source_dir() : options.working_dir;
  run.out_path = capture_dir + "/stdout.txt";
  run.err_path = capture_dir + "/stderr.txt";
  return start_in_background(run);
}

}  // namespace

bool server_alive(server_process& server) {
  if (server.pid <= 0) return false;
  int status = 0;
  // With WNOHANG, waitpid answers 0 while the child runs and its pid once it has ended. The latter
  // happens once per child, so the status must be recorded now. An error counts as not alive.
  const pid_t done = waitpid(server.pid, &status, WNOHANG);
  if (done == server.pid) {
    record_status(server, status);
    return false;
  }
  return done == 0;
}

bool wait_for_server_exit(server_process& server, int limit_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  while (server_alive(server)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool start_server(const server_options& options, server_process& server) {
  // A folder already named is used again, and discard_server will remove that one too.
  if (server.capture_dir.empty()) server.capture_dir = make_temp_dir("velmora-server-");
  const bool port_given =
      std::find(options.args.begin(), options.args.end(), "--port") != options.args.end();
  const std::string host = value_after(options.args, "--host");
  server.host = host.empty() ? "127.0.0.1" : host;

  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<std::string> args = {options.program.empty() ? server_binary_path()
                                                             : options.program};
    args.insert(args.end(), options.args.begin(), options.args.end());
    if (port_given) {
      // A number must follow --port: std::stoi throws on text without one.
      server.port = std::stoi(value_after(options.args, "--port"));
    } else {
      server.port = free_loopback_port();
      args.push_back("--port");
      args.push_back(std::to_string(server.port));
    }
    // Clears what an earlier attempt left, so that the check for a failed bind judges this attempt
    // alone.
    server.exit_status = -1;
    server.signal = 0;
    server.pid = spawn(args, options, server.capture_dir);
    if (server.pid < 0) return false;

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.start_limit_s);
    while (server_alive(server)) {
      if (port_accepts(server.host, server.port)) return true;
      if (std::chrono::steady_clock::now() > deadline) {
        // A server that is too slow is stopped before giving up, so that no child is left running.
        stop_server(server);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Another process may have taken the port between our probe and the server's bind.
    const bool bind_failed =
        server.exit_status == 1 &&
        server_stderr(server).find("couldn't bind to server socket") != std::string::npos;
    // Only a lost port that was picked here is worth another try. After any other early exit, the
    // status and stderr stay in place for the caller to look at.
    if (port_given || !bind_failed) return false;
  }
  return false;
}

void stop_server(server_process& server) {
  // This check also records the status of a server that has already ended by itself.
  if (!server_alive(server)) return;
  kill(server.pid, SIGTERM);
  // SIGTERM gives the server up to 30 seconds to shut down in its own way before SIGKILL ends it.
  if (wait_for_server_exit(server, 30)) return;
  kill(server.pid, SIGKILL);
  int status = 0;
  // A signal to this process can interrupt the wait, so EINTR means to wait again; leaving early
  // would leave the child uncollected.
  while (waitpid(server.pid, &status, 0) < 0 && errno == EINTR) {
  }
  record_status(server, status);
}

void discard_server(server_process& server) {
  // The server is stopped first because it writes to files in the folder removed next. Clearing
  // the name lets a second call do nothing and a later start make a new folder.
  stop_server(server);
  if (!server.capture_dir.empty()) remove_tree(server.capture_dir);
  server.capture_dir.clear();
}

std::string server_stdout(const server_process& server) {
  return read_file(server.capture_dir + "/stdout.txt");
}

std::string server_stderr(const server_process& server) {
  return read_file(server.capture_dir + "/stderr.txt");
}

std::string sanitizer_findings(const server_process& server) {
  const std::string err = server_stderr(server);
  size_t first = std::string::npos;
  for (const char* mark : {"==ERROR: ", "runtime error: ", "WARNING: AddressSanitizer"}) {
    // A mark that is not found gives npos, the largest size_t, so the minimum is the earliest mark
    // present.
    first = std::min(first, err.find(mark));
  }
  if (first == std::string::npos) return "";
  // The text goes back to the start of its line, since a "runtime error: " message has the source
  // position in front of it.
  const size_t line_start = err.rfind('\n', first);
  return err.substr(line_start == std::string::npos ? 0 : line_start + 1);
}

// Reads the whole file anew each round, and at least once even with a limit of 0. It does not look
// at whether the server still runs: after a crash it waits out the limit unless the text is there.
bool wait_for_output(const server_process& server, const std::string& needle, bool on_stderr,
                     int limit_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  for (;;) {
    const std::string text = on_stderr ? server_stderr(server) : server_stdout(server);
    if (text.find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

long process_status_number(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string name = field + ":";
  std::string line;
  while (std::getline(status, line)) {
    // The colon keeps a field from matching a longer name. std::atol skips the blanks and stops at
    // the unit: "VmRSS:   1234 kB" gives 1234. A process that is gone gives 0, as a missing field
    // does.
    if (line.compare(0, name.size(), name) == 0) return std::atol(line.c_str() + name.size());
  }
  return 0;
}

long resident_kb(pid_t pid) { return process_status_number(pid, "VmRSS"); }
