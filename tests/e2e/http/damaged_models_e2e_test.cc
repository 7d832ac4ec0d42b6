// Models damaged inside files of the right kind and length (tests/support/damaged_models.h),
// as a careless operator or a hostile client hands them to a server of four threads: each
// crashed, aborted or misled a server that an earlier proof let them reach. Now each is
// refused, by /load and at start, with the problem named, and the server goes on serving the
// model it had.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/damaged_models.h"
#include "tests/support/http_session.h"
#include "tests/support/librivox.h"
#include "tests/support/program_runner.h"
#include "tests/support/running_server.h"
#include "tests/support/temp_files.h"

namespace {

class DamagedModels : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch = make_temp_dir("velmora-damaged-");
    ASSERT_FALSE(scratch.empty());
    models = make_models_damaged_inside(scratch);
    ASSERT_EQ(models.size(), 7u);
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

}  // namespace
