// The start-up model when the server is started outside the source tree: the default path
// falls back to the shipped model beside the program, every other path means what it says.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/program_runner.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_files.h"

namespace {

const char kDefaultModel[] = "models/quav-base.en.bin";

enum class program_kind { built, link_to_built, lone_copy };

struct location_case {
  std::string name;
  program_kind program;
  bool garbage_in_working_folder;  // a file at models/quav-base.en.bin there
  std::vector<std::string> args;
  std::string fails_naming;  // empty: it listens; else the path that the load error names
};

bool copy_file(const std::string& from, const std::string& to) {
  if (!write_file(to, read_file(from))) return false;
  return chmod(to.c_str(), 0755) == 0;
}

TEST(ModelLocation, DefaultPathFallsBackToTheShippedModelBesideTheProgram) {
  using k = program_kind;
  const location_case cases[] = {
      // build/velmora-server finds models/ of the tree it was built in.
      {"built program, empty folder", k::built, false, {}, ""},
      {"default path given with -m", k::built, false, {"-m", kDefaultModel}, ""},
      // Links are resolved: the program's real folder counts, not the link's.
      {"link to the built program", k::link_to_built, false, {}, ""},
      // The working folder comes first: its file is loaded, and fails.
      {"default path in the working folder", k::built, true, {}, kDefaultModel},
      // Only the default path falls back; any other relative path is taken as given.
      {"other relative path", k::built, false, {"-m", "models/other.bin"}, "models/other.bin"},
      // A program with no shipped model beside it fails naming the path as given.
      {"program without a model beside it", k::lone_copy, false, {}, kDefaultModel},
  };
  for (const location_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string scratch = make_temp_dir("velmora-model-location-");
    ASSERT_FALSE(scratch.empty());
    const std::string work = scratch + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    if (c.garbage_in_working_folder) {
      ASSERT_EQ(mkdir((work + "/models").c_str(), 0755), 0);
      ASSERT_TRUE(write_file(work + "/" + kDefaultModel, "not a model\n"));
    }
    std::string program = server_binary_path();
    if (c.program != program_kind::built) {
      ASSERT_EQ(mkdir((scratch + "/bin").c_str(), 0755), 0);
      program = scratch + "/bin/velmora-server";
      if (c.program == program_kind::link_to_built) {
        ASSERT_EQ(symlink(server_binary_path().c_str(), program.c_str()), 0);
      } else {
        ASSERT_TRUE(copy_file(server_binary_path(), program));
      }
    }

    if (c.fails_naming.empty()) {
      server_options options;
      options.program = program;
      options.args = c.args;
      options.working_dir = work;
      server_process server;
      EXPECT_TRUE(start_server(options, server)) << server_stderr(server);
      stop_server(server);
      EXPECT_EQ(sanitizer_findings(server), "");
      discard_server(server);
    } else {
      program_run run;
      run.args = {program};
      run.args.insert(run.args.end(), c.args.begin(), c.args.end());
      run.working_dir = work;
      const program_result result = run_captured(run);
      ASSERT_TRUE(result.started);
      EXPECT_EQ(result.exit_status, 3) << result.err;
      EXPECT_NE(result.err.find("'" + c.fails_naming + "'"), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("error: failed to initialize velmora context\n"), std::string::npos)
          << result.err;
    }
    remove_tree(scratch);
  }
}

}  // namespace
