// `make package` as the Makefile runs it, with the programs that install, build and pack stood
// in for by scripts that write down how they were called: dpkg reports every package missing,
// so the apt-get line names everything the target would install. What it installs is the
// build's and the packaging's packages, never the test tools or what running needs, and it
// builds the runtime targets alone before packing. The real build and package are the package
// test's; building the tree from nothing again would take minutes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/program_runner.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_files.h"

namespace {

// One call of a stand-in.
struct call {
  std::string program;
  std::string folder;  // its working folder
  std::vector<std::string> args;
};

// The stand-in for each program: it writes down its call in the file that STAND_IN_LOG names,
// a line each for its name, its working folder and every argument (paths may hold blanks), and
// succeeds; dpkg-query fails, as for a package that is not installed.
const char* const kStandIn = R"(#!/bin/sh
{
  printf 'call %s\n' "${0##*/}"
  printf 'folder %s\n' "$PWD"
  for a; do printf 'arg %s\n' "$a"; done
} >> "$STAND_IN_LOG"
[ "${0##*/}" != dpkg-query ]
)";

bool write_stand_in(const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + name;
  return write_file(path, kStandIn) && chmod(path.c_str(), 0755) == 0;
}

std::vector<call> calls_in(const std::string& log) {
  std::vector<call> calls;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) {
    const size_t blank = line.find(' ');
    const std::string kind = line.substr(0, blank);
    const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (kind == "call") {
      calls.push_back({value, "", {}});
    } else if (!calls.empty() && kind == "folder") {
      calls.back().folder = value;
    } else if (!calls.empty() && kind == "arg") {
      calls.back().args.push_back(value);
    }
  }
  return calls;
}

TEST(MakePackage, InstallsOnlyWhatBuildingAndPackingNeedAndBuildsTheRuntimeTargets) {
  const std::string scratch = make_temp_dir("velmora-make-package-");
  ASSERT_FALSE(scratch.empty());
  const std::string bin = scratch + "/bin";
  const std::string build = scratch + "/build";
  const std::string log = scratch + "/calls.log";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(build.c_str(), 0755), 0);
  write_file(log, "");
  for (const char* name : {"dpkg-query", "apt-get", "sudo", "cmake", "cpack", "npm"}) {
    ASSERT_TRUE(write_stand_in(bin, name)) << name;
  }

  program_run make;
  make.args = {"make", "-C", source_dir(), "package", "BUILD=" + build, "JOBS=2"};
  const char* path = std::getenv("PATH");
  // An outer make (make test) must not lend its flags or job server to this one.
  make.env = {"PATH=" + bin + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
              "STAND_IN_LOG=" + log, "MAKEFLAGS=", "MFLAGS=", "MAKELEVEL="};
  const program_result made = run_captured(make);
  ASSERT_EQ(made.exit_status, 0) << made.out << made.err;

  std::set<std::string> installed;
  std::vector<std::vector<std::string>> builds;  // the arguments of each cmake --build
  int packs = 0;
  for (const call& c : calls_in(log)) {
    const std::string& program = c.program;
    const std::vector<std::string>& args = c.args;
    EXPECT_NE(program, "npm") << "make package ran npm";
    if (program == "apt-get") {
      for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "install") continue;
        for (size_t j = i + 1; j < args.size(); ++j) {
          if (args[j][0] != '-') installed.insert(args[j]);
        }
      }
    } else if (program == "cmake" && !args.empty() && args[0] == "--build") {
      builds.push_back(args);
    } else if (program == "cpack") {
      ++packs;
      EXPECT_EQ(c.folder, build);
      EXPECT_EQ(args, (std::vector<std::string>{"-G", "DEB"}));
    }
  }

  // The compiler, the libraries and dpkg-shlibdeps, which finds the package's dependencies.
  // espeak-ng speaks the model proof's recording at build time.
  for (const char* name :
       {"cmake", "g++", "libpocketsphinx-dev", "libboost1.81-dev", "dpkg-dev", "espeak-ng"}) {
    EXPECT_EQ(installed.count(name), 1u) << name << " is not installed";
  }
  // The tests' tools, and what only running the server needs.
  for (const char* name : {"libgtest-dev", "libcpp-httplib-dev", "chromium", "nginx", "supervisor",
                           "sox", "nodejs", "npm", "systemd", "ffmpeg", "pocketsphinx-testdata"}) {
    EXPECT_EQ(installed.count(name), 0u) << name << " is installed";
  }
  ASSERT_EQ(builds.size(), 1u);
  const std::vector<std::string>& built = builds[0];
  EXPECT_EQ(built[1], build);
  size_t target = 0;
  while (target < built.size() && built[target] != "--target") ++target;
  ASSERT_LT(target + 1, built.size()) << "the build names no target: it would build every test";
  EXPECT_EQ(std::vector<std::string>(built.begin() + target + 1, built.end()),
            std::vector<std::string>{"velmora-runtime"});
  EXPECT_EQ(packs, 1);
  remove_tree(scratch);
}

}  // namespace
