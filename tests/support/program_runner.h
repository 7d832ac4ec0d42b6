// Runs a program to its end with captured standard output and standard error, or starts one in
// the background with its output going to files.
#ifndef VELMORA_TESTS_SUPPORT_PROGRAM_RUNNER_H_
#define VELMORA_TESTS_SUPPORT_PROGRAM_RUNNER_H_

#include <sys/types.h>

#include <string>
#include <vector>

struct program_run {
  std::vector<std::string> args;  // args[0] is the program: a path, or a name looked up on PATH
  std::vector<std::string> env;   // "NAME=value" entries added to (or replacing in) ours
  std::string working_dir;        // empty = the test's own working directory
  std::string input;              // written to the program's standard input, then closed
  int time_limit_s = 120;         // killed with SIGKILL after this many seconds
};

struct program_result {
  bool started = false;    // false when the program could not be run at all
  bool timed_out = false;  // killed because it ran past the time limit
  int exit_status = -1;    // exit status when it ended by itself, else -1
  int signal = 0;          // the signal that ended it, else 0
  std::string out;         // everything it wrote on standard output
  std::string err;         // everything it wrote on standard error
};

// Runs the program and waits for it; never throws.
program_result run_captured(const program_run& run);

struct background_run {
  std::vector<std::string> args;  // args[0] is the program: a path, or a name looked up on PATH
  std::vector<std::string> env;   // "NAME=value" entries added to (or replacing in) ours
  std::string working_dir;        // empty = the test's own working directory
  std::string out_path;           // standard output goes here, created or emptied
  std::string err_path;           // standard error goes here, created or emptied
};

// Starts the program with /dev/null as its standard input and returns at once: its process
// id, which the caller waits for, or -1 when the output files could not be opened or no
// process made. A program that cannot be run, or a working folder that cannot be entered,
// ends the child with status 127.
pid_t start_in_background(const background_run& run);

// The environment of this process with the entries of extra added or replaced by name, as
// "NAME=value" strings for execve.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra);

#endif  // VELMORA_TESTS_SUPPORT_PROGRAM_RUNNER_H_
