// Running the model checker: stand-in checkers (shell scripts) that succeed, name a problem,
// crash, end silently or never end, and the line the server prints for each.
#include "server/model_check/model_proof.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "tests/support/output_capture.h"
#include "tests/support/temp_files.h"

namespace {

class ModelProof : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch = make_temp_dir("velmora-model-proof-");
    ASSERT_FALSE(scratch.empty());
  }
  void TearDown() override { remove_tree(scratch); }

  // A checker that runs body as a shell script.
  std::string checker(const std::string& name, const std::string& body) {
    const std::string path = scratch + "/" + name;
    EXPECT_TRUE(write_file(path, "#!/bin/sh\n" + body + "\n"));
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
  }

  std::string scratch;
};

TEST_F(ModelProof, TheCheckersEndDecidesAndOneLineSaysWhy) {
  const std::string program = scratch + "/check";
  const struct {
    const char* name;
    std::string body;
    bool proven;
    std::string line;  // all that standard error holds
  } cases[] = {
      {"proven", "exit 0", true, ""},
      {"the engine names the problem",
       "echo \"velmora_init_from_file_with_params: model file 'm.bin' does not exist\"; exit 1",
       false, "velmora_init_from_file_with_params: model file 'm.bin' does not exist\n"},
      {"ends silently", "exit 1", false, "error: the check of model 'm.bin' failed\n"},
      {"crashes", "kill -SEGV $$", false,
       "error: the check of model 'm.bin' failed: " + program + " was ended by signal 11\n"},
      {"says something else", "echo 'Segmentation fault'; exit 139", false,
       "error: the check of model 'm.bin' failed: Segmentation fault\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(checker("check", c.body), program);
    bool proven = !c.proven;
    const std::string err = captured_output(stderr, [&] {
      proven = run_model_check(program, "m.bin", velmora_context_default_params(), 30, false);
    });
    EXPECT_EQ(proven, c.proven);
    EXPECT_EQ(err, c.line);
  }
}

TEST_F(ModelProof, ACheckerThatDoesNotEndIsKilledAtTheLimit) {
  // It ignores SIGTERM and leaves a child of its own running: SIGKILL to the group ends both.
  const std::string program = checker("hang", "trap '' TERM; sleep 300 & sleep 300");
  const auto start = std::chrono::steady_clock::now();
  bool proven = true;
  const std::string err = captured_output(stderr, [&] {
    proven = run_model_check(program, "m.bin", velmora_context_default_params(), 1, false);
  });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(proven);
  EXPECT_LT(seconds, 30.0);
  EXPECT_EQ(err, "error: the check of model 'm.bin' did not end within 1 s\n");
}

TEST_F(ModelProof, TheCheckerGetsTheContextParametersAndThePathAsItIs) {
  const std::string seen = scratch + "/arguments";
  const std::string program =
      checker("record", "for a in \"$@\"; do printf '%s|' \"$a\"; done > '" + seen + "'");
  velmora_context_params params = velmora_context_default_params();
  params.gpu = false;
  params.dtw_timestamps = true;
  params.dtw_heads_preset = 13;
  params.n_decoders = 4;  // the checker loads as many as the server will
  // A path that looks like an option and holds a blank, a quote and a line feed.
  const std::string path = "-m odd 'name'\n.bin";
  ASSERT_TRUE(run_model_check(program, path, params, 30, true));
  EXPECT_EQ(
      read_file(seen),
      "--no-gpu|--dtw-timestamps|--dtw-heads-preset|13|--decoders|4|--debug|--|" + path + "|");
}

TEST_F(ModelProof, MissingCheckersFailAndPathsAreEscaped) {
  const struct {
    const char* name;
    std::string checker;
    std::string line_start;
  } cases[] = {
      {"none found", "",
       "error: velmora-model-check not found beside the server; cannot prove "
       "model 'm\\n\\x1b[2J.bin'\n"},
      {"not there", scratch + "/missing", "error: the check of model 'm\\n\\x1b[2J.bin' failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool proven = true;
    const std::string err = captured_output(stderr, [&] {
      proven =
          run_model_check(c.checker, "m\n\x1b[2J.bin", velmora_context_default_params(), 30, false);
    });
    EXPECT_FALSE(proven);
    EXPECT_EQ(err.rfind(c.line_start, 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  }
}

}  // namespace
