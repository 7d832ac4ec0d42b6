// What a process that is killed leaves: the programs it started die with it, and the
// temporary files of a conversion carry its process id, so that a later process removes
// those whose owner is gone and nothing else.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "audio/conversion.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gone, or a zombie that nobody has reaped yet.
bool ended(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(") ");
  return stat.empty() || paren == std::string::npos || stat[paren + 2] == 'Z';
}

// A process that has ended and been reaped: its number names no process.
pid_t ended_pid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

class Leftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "velmora-leftovers-XXXXXX").string();
    ASSERT_NE(mkdtemp(&name[0]), nullptr);
    folder_ = name;
    const char* tmpdir = getenv("TMPDIR");
    if (tmpdir != nullptr) saved_tmpdir_ = tmpdir;
    setenv("TMPDIR", folder_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    }
    fs::remove_all(folder_);
  }

  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  fs::path folder_;
  std::string saved_tmpdir_;
};

TEST_F(Leftovers, AProgramDiesWithTheProcessThatStartedIt) {
  const fs::path pid_file = folder_ / "pid";
  // A process of its own runs the program and is killed while it waits for it.
  const pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    run_program({"sh", "-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 60"},
                run_options{0, false});
    _exit(0);
  }
  pid_t program = 0;
  for (int i = 0; i < 1000 && program == 0; ++i) {
    program = std::atoi(read_file(pid_file).c_str());
    if (program == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(program, 0);
  kill(starter, SIGKILL);
  waitpid(starter, nullptr, 0);
  bool died = false;
  for (int i = 0; i < 500 && !died; ++i) {
    died = ended(program);
    if (!died) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(died) << "the program outlived the process that started it";
  if (!died) kill(program, SIGKILL);
}

TEST_F(Leftovers, TemporaryFilesCarryTheProcessId) {
  std::string path;
  ASSERT_TRUE(write_temporary_wav("data", path));
  const std::string name = fs::path(path).filename().string();
  const std::string prefix = "velmora-" + std::to_string(getpid()) + "-";
  EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
  EXPECT_EQ(name.size(), prefix.size() + 6 + 4) << name;
  fs::remove(path);
}

TEST_F(Leftovers, OnlyFilesOfEndedProcessesGo) {
  const std::string gone = std::to_string(ended_pid());
  const std::string alive = std::to_string(getppid());  // whoever runs this test
  const std::string own = std::to_string(getpid());
  const std::vector<std::string> stale = {
      "velmora-" + gone + "-aB3dE9.wav", "velmora-" + gone + "-aB3dE9.wav_temp.wav",
      "velmora-" + own + "-Zz0000.wav",  // an earlier process of the same number
  };
  const std::vector<std::string> kept = {
      "velmora-" + alive + "-aB3dE9.wav",    "velmora-" + alive + "-aB3dE9.wav_temp.wav",
      "velmora-" + gone + "-aB3.wav",  // not the form of the names made here
      "velmora-" + gone + "-aB3dE9.wav.bak", "velmora-" + gone + "-aB3dE9.mp3",
      "velmora-x" + gone + "-aB3dE9.wav",    "velmora-aB3dE9.wav",
      "other-" + gone + "-aB3dE9.wav",
      "velmora-" + gone + "-link00.wav",  // a link, not a file of ours
      "velmora-" + gone + "-fold00.wav",  // a folder
  };
  for (const std::string& name : stale) std::ofstream(folder_ / name) << "x";
  for (const std::string& name : kept) {
    if (name.find("link00") != std::string::npos) {
      fs::create_symlink(folder_ / stale[0], folder_ / name);
    } else if (name.find("fold00") != std::string::npos) {
      fs::create_directory(folder_ / name);
    } else {
      std::ofstream(folder_ / name) << "x";
    }
  }
  EXPECT_EQ(remove_stale_temporary_files(), stale.size());
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
  EXPECT_EQ(remove_stale_temporary_files(), 0u);
}

}  // namespace
