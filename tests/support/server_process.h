// Starts the built velmora-server on a free loopback port and stops it again.
#ifndef VELMORA_TESTS_SUPPORT_SERVER_PROCESS_H_
#define VELMORA_TESTS_SUPPORT_SERVER_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

// Path of the server binary built from this tree.
std::string server_binary_path();

// Root of the source tree: the server's default model path "models/quav-base.en.bin" is
// relative to it.
std::string source_dir();

// Absolute path of the model file that the repository ships.
std::string shipped_model_path();

struct server_options {
  std::string program;  // the server binary to run; empty = server_binary_path()
  // Arguments after the program name. "--port N" is appended with a free port unless the
  // arguments already hold "--port"; the host is the server's default (127.0.0.1) unless
  // "--host" is given.
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value" entries added to the environment
  std::string working_dir;       // empty = source_dir(), so the default model path resolves
  int start_limit_s = 180;       // how long start() waits for the port to accept
};

struct server_process {
  pid_t pid = -1;
  int port = 0;
  std::string host = "127.0.0.1";
  std::string capture_dir;  // holds stdout.txt and stderr.txt of the server
  int exit_status = -1;     // once it has ended by itself: its exit status, else -1
  int signal = 0;           // once it has ended: the signal that ended it, else 0
};

// A port on 127.0.0.1 that nothing listened on a moment ago.
int free_loopback_port();

// Starts the server and waits until its port accepts connections. Returns false when it ended
// before that (exit_status and the captured output then say why) or did not get there in time
// (it is then killed). Retries with another port when the chosen one was taken meanwhile.
bool start_server(const server_options& options, server_process& server);

// Whether the process is still running; records its end status when it has ended.
bool server_alive(server_process& server);

// Waits up to limit_s seconds for the process to end by itself; true when it did.
bool wait_for_server_exit(server_process& server, int limit_s);

// Ends the server with SIGTERM (SIGKILL if it lingers) and waits for it. Its captured output
// stays readable until the object is cleaned up with discard_server.
void stop_server(server_process& server);

// Stops the server if needed and removes its capture folder.
void discard_server(server_process& server);

// What the server wrote so far. Standard error is unbuffered; standard output reaches the
// file only when the server flushes it (it does after each request line and each segment).
std::string server_stdout(const server_process& server);
std::string server_stderr(const server_process& server);

// The sanitizer reports in the server's standard error (AddressSanitizer, LeakSanitizer and
// UndefinedBehaviorSanitizer lines), from the first report on; empty when there is none.
std::string sanitizer_findings(const server_process& server);

// Polls the captured standard output or error until it contains needle; true when found.
bool wait_for_output(const server_process& server, const std::string& needle, bool on_stderr,
                     int limit_s);

// A number of a process's /proc status by its field name, such as "VmHWM" (in kB) or
// "Threads"; 0 when it cannot be read.
long process_status_number(pid_t pid, const std::string& field);

// Resident set size of a process in kB, from /proc; 0 when it cannot be read.
long resident_kb(pid_t pid);

#endif  // VELMORA_TESTS_SUPPORT_SERVER_PROCESS_H_
