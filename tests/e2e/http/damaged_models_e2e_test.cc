// Models damaged inside files of the right kind and length (tests/support/damaged_models.h),
// as a careless operator or a hostile client hands them to a server of four threads: each
// crashed, aborted or misled a server that an earlier proof let them reach. Now each is
// refused, by /load and at start, with the problem named, and the server goes on serving the
// model it had. And the proof itself decodes as every route of the server does, live sessions
// included, on the shipped model and on one whose feature parameters name no normalisation,
// which passed a proof of file decoding alone and crashed the first live session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/damaged_models.h"
#include "tests/support/http_session.h"
#include "tests/support/librivox.h"
#include "tests/support/program_runner.h"
#include "tests/support/running_server.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_files.h"

namespace {

class DamagedModels : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch = make_temp_dir("velmora-damaged-");
    ASSERT_FALSE(scratch.empty());
    models = make_models_damaged_inside(scratch);
    ASSERT_EQ(models.size(), 8u);
  }
  void TearDown() override { remove_tree(scratch); }

  std::string scratch;
  std::vector<damaged_model> models;
};

// The answer to a clip that the recogniser, aborted by each of the noise dictionaries, did not
// survive once the server had loaded one.
std::string transcript_of_clip(const server_process& server) {
  auto answer = post_form(server, "/inference",
                          {file_part(read_file(librivox_clip_named("0880").path)),
                           form_field("response_format", "text")});
  return answer && answer->status == 200 ? answer->body : "";
}

// One server for all of them: a reload that fails costs little, a start a model load.
TEST_F(DamagedModels, ReloadsAreRefusedAndTheServerKeepsItsModel) {
  running_server server({"-t", "4"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  server_process& s = server.process;
  const std::string before = transcript_of_clip(s);
  ASSERT_NE(before, "");
  for (const damaged_model& model : models) {
    SCOPED_TRACE(model.name);
    auto answer = post_form(s, "/load", {form_field("model", model.manifest)});
    ASSERT_TRUE(answer) << server_stderr(s);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"error":"failed to load model"})");
    const std::string err = server_stderr(s);
    EXPECT_NE(err.find(model.failure), std::string::npos) << err;
    EXPECT_NE(
        err.find("error: failed to load model '" + model.manifest + "', keeping the current one\n"),
        std::string::npos);
    ASSERT_TRUE(server_alive(s)) << err;
    // The transcription that crashed or fooled a server that had loaded such a model: the
    // model it had answers it as before.
    EXPECT_EQ(transcript_of_clip(s), before);
  }
}

TEST_F(DamagedModels, AServerStartingWithOneEndsWithThree) {
  for (const damaged_model& model : models) {
    SCOPED_TRACE(model.name);
    program_run run;
    run.args = {server_binary_path(),
                "-m",
                model.manifest,
                "-t",
                "4",
                "--port",
                std::to_string(free_loopback_port())};
    run.working_dir = source_dir();
    run.time_limit_s = 60;  // a server that starts would listen until killed
    const program_result result = run_captured(run);
    // Not a crash (status 139 under a unit's Restart=on-failure is a loop), nor a start.
    EXPECT_EQ(result.exit_status, 3) << "signal " << result.signal << "\n" << result.err;
    EXPECT_NE(result.err.find(model.failure), std::string::npos) << result.err;
    const std::string last_line = "error: failed to initialize velmora context\n";
    ASSERT_GE(result.err.size(), last_line.size());
    EXPECT_EQ(result.err.substr(result.err.size() - last_line.size()), last_line);
  }
}

TEST(ModelCheck, TheProofDecodesInALiveSessionAsWellAsAFile) {
  const std::string scratch = make_temp_dir("velmora-model-check-");
  ASSERT_FALSE(scratch.empty());
  const std::string without_normalisation = feature_parameters_with_normalisation("");
  ASSERT_FALSE(without_normalisation.empty());
  const std::string no_normalisation =
      make_model_with_part(scratch, "no-cmn", "feat.params", without_normalisation);
  ASSERT_FALSE(no_normalisation.empty());
  const std::string server = server_binary_path();
  const std::string checker = server.substr(0, server.rfind('/') + 1) + "velmora-model-check";
  for (const std::string& model : {shipped_model_path(), no_normalisation}) {
    SCOPED_TRACE(model);
    program_run run;
    run.args = {checker, "--debug", "--", model};
    run.time_limit_s = 120;
    const program_result result = run_captured(run);
    EXPECT_EQ(result.exit_status, 0) << "signal " << result.signal << "\n" << result.err;
    // The words of the file run and of the live session, each on a line of its own.
    const auto words_after = [&](const std::string& mark) {
      const size_t at = result.err.find(mark);
      if (at == std::string::npos) return std::vector<std::string>();
      const size_t end = result.err.find('\n', at);
      return words_of(result.err.substr(at + mark.size(), end - at - mark.size()));
    };
    const std::vector<std::string> file = words_after("segments:");
    const std::vector<std::string> live = words_after("velmora-model-check: live:");
    // The synthetic speech comes out as half nonsense either way (the proof wants the search to
    // meet many trigrams, not to be understood): the live words follow the file's about half.
    ASSERT_GE(file.size(), 10u) << result.err;
    EXPECT_GE(live.size(), 5u) << result.err;
    EXPECT_GE(word_match_ratio(file, live), 0.4) << result.err;
  }
  remove_tree(scratch);
}

}  // namespace
