// What a hostile upload and a killed server leave behind. With the defaults, an 85 kB FLAC of
// six hours of silence wrote a 691 MB temporary file and took gigabytes of memory; a server
// killed with SIGKILL during a conversion left ffmpeg running with its files, and during a
// model proof left the proof running. Now the default duration limit refuses the upload with
// the temporary folder bounded, every child dies with the server, and the next start removes
// what the killed one left.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/build_kind.h"
#include "tests/support/http_session.h"
#include "tests/support/program_runner.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_files.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using steady = std::chrono::steady_clock;

// The processes that pid started and that run now.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return children;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::istringstream list(read_file(tasks + "/" + entry->d_name + "/children"));
    for (pid_t child; list >> child;) children.push_back(child);
  }
  closedir(dir);
  return children;
}

std::string command_of(pid_t pid) {
  std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// A child of parent whose command name is comm (the kernel keeps 15 characters of it), waited
// for up to limit_s seconds; 0 when none came.
pid_t wait_for_child(pid_t parent, const std::string& comm, int limit_s) {
  const auto deadline = steady::now() + seconds(limit_s);
  while (steady::now() < deadline) {
    for (pid_t child : children_of(parent)) {
      if (command_of(child) == comm.substr(0, 15)) return child;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return 0;
}

// Gone, or a zombie that nobody has reaped yet: it runs no more either way.
bool ended(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(") ");
  return stat.empty() || paren == std::string::npos || stat[paren + 2] == 'Z';
}

bool ends_within(pid_t pid, int limit_s) {
  const auto deadline = steady::now() + seconds(limit_s);
  while (!ended(pid)) {
    if (steady::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

long long bytes_in(const std::string& folder) {
  long long total = 0;
  for (const std::string& name : names_in(folder)) {
    struct stat info {};
    if (lstat((folder + "/" + name).c_str(), &info) == 0) total += info.st_size;
  }
  return total;
}

// The names in folder that a conversion of the server with this pid made.
std::vector<std::string> conversion_files_of(pid_t pid, const std::string& folder) {
  std::vector<std::string> files;
  const std::string prefix = "velmora-" + std::to_string(pid) + "-";
  for (const std::string& name : names_in(folder)) {
    if (name.compare(0, prefix.size(), prefix) == 0) files.push_back(name);
  }
  return files;
}

// What a test started and that may be left when it fails: stopped children are killed.
struct leftovers {
  std::vector<pid_t> pids;
  ~leftovers() {
    for (pid_t pid : pids) {
      if (!ended(pid)) kill(pid, SIGKILL);
    }
  }
};

class Leftovers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_scratch = make_temp_dir("velmora-leftovers-");
    six_hours = suite_scratch + "/six-hours.flac";
    // Six hours of digital silence in frames of 65535 samples: about 85 kB.
    program_run run;
    run.args = {"ffmpeg",      "-nostdin", "-loglevel", "error",
                "-f",          "lavfi",    "-i",        "anullsrc=r=16000:cl=mono",
                "-t",          "21600",    "-c:a",      "flac",
                "-frame_size", "65535",    six_hours};
    const program_result made = run_captured(run);
    if (made.exit_status != 0) six_hours.clear();
  }
  static void TearDownTestSuite() { remove_tree(suite_scratch); }

  void SetUp() override {
    ASSERT_FALSE(six_hours.empty()) << "cannot make the six-hour FLAC";
    scratch = make_temp_dir("velmora-leftovers-");
    temporary = scratch + "/tmp";
    ASSERT_EQ(mkdir(temporary.c_str(), 0700), 0);
  }
  void TearDown() override {
    discard_server(server);
    remove_tree(scratch);
  }

  bool start(std::vector<std::string> args, const std::string& program = "",
             std::vector<std::string> env = {}) {
    server_options options;
    options.program = program;
    options.args = std::move(args);
    options.env = std::move(env);
    options.env.push_back("TMPDIR=" + temporary);
    return start_server(options, server) &&
           wait_for_output(server, "velmora server listening at http://", false, 120);
  }

  // Posts an upload on a thread of its own; the answer's body lands in *body, none when the
  // server gave no answer.
  std::thread post_upload(const std::string& path, std::string* body) {
    return std::thread([this, path, body] {
      auto client = client_for(server);
      client->set_read_timeout(600, 0);
      auto answer = client->Post(
          "/inference", httplib::MultipartFormDataItems{file_part(read_file(path), "upload.flac")});
      *body = answer ? answer->body : "(no answer)";
    });
  }

  static std::string suite_scratch;
  static std::string six_hours;
  std::string scratch;
  std::string temporary;  // the servers' TMPDIR
  server_process server;
};

std::string Leftovers::suite_scratch;
std::string Leftovers::six_hours;

TEST_F(Leftovers, SixHoursOfSilenceAreRefusedAtTheDefaultLimit) {
  ASSERT_TRUE(start({"--convert"})) << server_stderr(server);
  std::atomic<bool> done{false};
  long long most = 0;
  std::thread watcher([&] {
    while (!done) {
      most = std::max(most, bytes_in(temporary));
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  std::string answer;
  post_upload(six_hours, &answer).join();
  done = true;
  watcher.join();
  EXPECT_EQ(answer, R"({"error":"audio is longer than the limit of 14400 seconds"})")
      << server_stderr(server);
  // ffmpeg stops one second past the four hours: 14401 s of 16-bit samples and its header
  // beside the upload, where the six hours made 691 MB.
  const long long bound = 14401LL * 32000 + 64 * 1024 + 100 * 1024;
  EXPECT_LE(most, bound);
  EXPECT_GT(most, 0) << "the watcher saw the conversion";
  EXPECT_EQ(names_in(temporary), std::vector<std::string>{});
  // The refusal reads none of those hours into memory: the engine's decoders and a little.
  if (!sanitized_build()) {
    EXPECT_LT(process_status_number(server.pid, "VmHWM"), 700L * 1024) << "kB";
  }
  EXPECT_TRUE(server_alive(server)) << server_stderr(server);
}

// A stand-in ffmpeg first on PATH: the start-up's "ffmpeg -version" succeeds, and a
// conversion would not end by itself (the real one converts even a day of silence in seconds),
// sleeping through every signal but SIGKILL.
std::string stand_in_ffmpeg(const std::string& folder) {
  const std::string path = folder + "/ffmpeg";
  const bool made = write_file(path,
                               "#!/bin/sh\n"
                               "[ \"$1\" = -version ] && exit 0\n"
                               "trap '' HUP INT TERM\n"
                               "exec sleep 300\n") &&
                    chmod(path.c_str(), 0755) == 0;
  return made ? path : "";
}

TEST_F(Leftovers, AKilledConversionLeavesNoProcessAndTheNextStartNoFile) {
  const std::string bin = scratch + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  ASSERT_NE(stand_in_ffmpeg(bin), "");
  const std::string path = "PATH=" + bin + ":" + getenv("PATH");
  ASSERT_TRUE(start({"--convert"}, "", {path})) << server_stderr(server);
  leftovers left;
  std::string answer;
  std::thread upload = post_upload(six_hours, &answer);
  const pid_t ffmpeg = wait_for_child(server.pid, "sleep", 120);
  if (ffmpeg != 0) left.pids.push_back(ffmpeg);
  const pid_t killed = server.pid;
  const std::string err = server_stderr(server);
  const std::vector<std::string> files = conversion_files_of(killed, temporary);
  // Killed whatever was found: its end ends the upload's wait.
  kill(killed, SIGKILL);
  const bool exited = wait_for_server_exit(server, 30);
  upload.join();
  ASSERT_NE(ffmpeg, 0) << err;
  ASSERT_TRUE(exited);
  EXPECT_TRUE(ends_within(ffmpeg, 10)) << "ffmpeg outlived the server";
  // The upload and ffmpeg's output, which the killed server could not remove.
  const std::string upload_name = files.empty() ? "" : files.front();
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files, conversion_files_of(killed, temporary));
  if (files.size() == 2) {
    EXPECT_EQ(files[1], upload_name + "_temp.wav");
  }

  // Beside them: a file of a process that runs (this test), of one that is gone, and files
  // that are not a conversion's.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  const std::string running = "velmora-" + std::to_string(getpid()) + "-aB3dE9.wav";
  const std::string of_gone = "velmora-" + std::to_string(gone) + "-Zz0000.wav";
  for (const std::string& name :
       {running, of_gone, std::string("velmora-notes.wav"), std::string("other-") + upload_name}) {
    ASSERT_TRUE(write_file(temporary + "/" + name, "x"));
  }
  ASSERT_EQ(symlink("/nonexistent",
                    (temporary + "/velmora-" + std::to_string(gone) + "-link00.wav").c_str()),
            0);

  ASSERT_TRUE(start({"--convert"}, "", {path})) << server_stderr(server);
  const std::vector<std::string> kept = {"other-" + upload_name, running,
                                         "velmora-" + std::to_string(gone) + "-link00.wav",
                                         "velmora-notes.wav"};
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(temporary), expected);
}

TEST_F(Leftovers, TheProofHasAMemoryLimitAndDiesWithTheServer) {
  ASSERT_TRUE(start({"-t", "2"})) << server_stderr(server);
  const std::string model = scratch + "/model.bin";
  ASSERT_TRUE(write_file(model, read_file(shipped_model_path())));
  std::thread reload([&] { post_form(server, "/load", {form_field("model", model)}); });
  const pid_t checker = wait_for_child(server.pid, "velmora-model-check", 60);
  // The checker sets its limit as it begins: the last one it had before it ended.
  std::string soft = "unlimited";
  while (checker != 0 && !ended(checker) && soft == "unlimited") {
    const std::string limits = read_file("/proc/" + std::to_string(checker) + "/limits");
    const size_t row = limits.find("Max address space");
    if (row == std::string::npos) break;
    std::istringstream fields(limits.substr(row + 17));
    fields >> soft;
    std::this_thread::sleep_for(milliseconds(5));
  }
  reload.join();
  ASSERT_NE(checker, 0) << server_stderr(server);
  // Not under the sanitizer, whose shadow memory takes terabytes of address space.
  if (!sanitized_build()) {
    EXPECT_NE(soft, "unlimited");
    EXPECT_LE(std::atoll(soft.c_str()), 8LL << 30) << soft;
  }
  stop_server(server);
  discard_server(server);

  // A proof that would not end by itself: the server's copy runs a stand-in checker beside it,
  // which passes the start-up model and then sleeps through every signal but SIGKILL.
  const std::string bin = scratch + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  const std::string copy = bin + "/velmora-server";
  ASSERT_TRUE(write_file(copy, read_file(server_binary_path())));
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  const std::string stand_in = bin + "/velmora-model-check";
  ASSERT_TRUE(write_file(stand_in,
                         "#!/bin/sh\n"
                         "case \"$*\" in *endless*) ;; *) exit 0 ;; esac\n"
                         "trap '' HUP INT TERM\n"
                         "exec sleep 300\n"));
  ASSERT_EQ(chmod(stand_in.c_str(), 0755), 0);
  ASSERT_TRUE(start({"-t", "2"}, copy)) << server_stderr(server);
  ASSERT_TRUE(write_file(scratch + "/endless.bin", read_file(shipped_model_path())));
  leftovers left;
  std::thread endless(
      [&] { post_form(server, "/load", {form_field("model", scratch + "/endless.bin")}); });
  const pid_t proof = wait_for_child(server.pid, "sleep", 60);
  if (proof != 0) left.pids.push_back(proof);
  const std::string err = server_stderr(server);
  kill(server.pid, SIGKILL);
  const bool exited = wait_for_server_exit(server, 30);
  endless.join();
  ASSERT_NE(proof, 0) << err;
  ASSERT_TRUE(exited);
  EXPECT_TRUE(ends_within(proof, 10)) << "the proof outlived the server";
  EXPECT_EQ(names_in(temporary), std::vector<std::string>{});
}

}  // namespace
