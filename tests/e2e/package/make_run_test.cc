// `make run` as a newcomer types it: it builds the server alone in a fresh build folder,
// serves the neural model fetched from the Hugging Face hub (or its cache) with --convert, and
// passes ARGS on to the server; where the hub cannot be reached and nothing is cached, it says
// so in one line and serves the shipped pocketsphinx model.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_hub.h"
#include "tests/support/http_session.h"
#include "tests/support/librivox.h"
#include "tests/support/program_runner.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_files.h"

namespace {

// make and everything it starts run in a process group of their own, so that ending the group
// ends the server that make runs too.
struct make_process {
  pid_t group = -1;
  std::string log;  // standard output and error of make and the server
};

bool spawn_make(std::vector<std::string> args, const std::vector<std::string>& extra_env,
                make_process& make) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // An outer make (make test) must not lend its flags or job server to this one.
  std::vector<std::string> env;
  for (const std::string& entry : merged_environment(extra_env)) {
    const std::string name = entry.substr(0, entry.find('='));
    if (name != "MAKEFLAGS" && name != "MFLAGS" && name != "MAKELEVEL") env.push_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(make.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) return false;
  setpgid(pid, pid);
  make.group = pid;
  return true;
}

bool make_running(make_process& make) {
  if (make.group <= 0) return false;
  int status = 0;
  if (waitpid(make.group, &status, WNOHANG) == make.group) {
    make.group = -1;
    return false;
  }
  return true;
}

void end_make(make_process& make) {
  if (make.group <= 0) return;
  kill(-make.group, SIGTERM);
  for (int i = 0; i < 1500 && make_running(make); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (make.group > 0) {
    kill(-make.group, SIGKILL);
    waitpid(make.group, nullptr, 0);
    make.group = -1;
  }
}

// Whether a regular file whose name ends in "_test" lies anywhere under folder.
bool holds_test_program(const std::string& folder) {
  program_run find;
  find.args = {"find", folder, "-type", "f", "-name", "*_test"};
  return !run_captured(find).out.empty();
}

// Starts make run in build with the given environment and waits until its server listens on
// server's port (building from nothing takes a while on two cores); false when it ended or did
// not get there in time.
bool serve_with_make(const std::string& build, const std::vector<std::string>& env,
                     const server_process& server, make_process& make) {
  // Two jobs, as on the smallest machine this runs on, beside the other tests.
  if (!spawn_make({"make", "-C", source_dir(), "run", "BUILD=" + build, "JOBS=2",
                   "ARGS=--port " + std::to_string(server.port) + " --inference-path /transcribe"},
                  env, make)) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(12);
  while (make_running(make) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (read_file(make.log).find("listening at http://127.0.0.1:" + std::to_string(server.port)) !=
        std::string::npos) {
      return true;
    }
  }
  return false;
}

// The MP3's words as the server on the inference path that ARGS named transcribes them, with
// the model's kind from /health.
struct served {
  std::string text;
  std::string kind;
};

served transcribe_mp3(const server_process& server, const std::string& mp3) {
  served result;
  auto answer =
      post_form(server, "/transcribe",
                {file_part(read_file(mp3), "clip.mp3"), form_field("response_format", "json")});
  EXPECT_TRUE(answer);
  if (!answer) return result;
  EXPECT_EQ(answer->status, 200);
  const auto body = nlohmann::json::parse(answer->body, nullptr, false);
  EXPECT_TRUE(body.is_object() && body.contains("text")) << answer->body;
  if (body.is_object() && body.contains("text")) result.text = body["text"];
  auto moved = post_form(server, "/inference", {file_part(read_file(mp3), "clip.mp3")});
  EXPECT_TRUE(moved && moved->status == 404);
  auto health = client_for(server)->Get("/health");
  if (health) {
    result.kind = nlohmann::json::parse(health->body, nullptr, false).value("model_kind", "");
  }
  return result;
}

TEST(MakeRun, BuildsOnlyTheServerAndServesTheNeuralModelOrSaysWhyNot) {
  const std::string scratch = make_temp_dir("velmora-make-run-");
  ASSERT_FALSE(scratch.empty());
  const librivox_clip clip = librivox_clip_named("0920");
  const std::string mp3 = scratch + "/clip.mp3";
  program_run encode;
  encode.args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", clip.path, mp3};
  ASSERT_EQ(run_captured(encode).exit_status, 0);

  server_process server;  // where make's server listens; started and stopped through make
  server.port = free_loopback_port();
  // The build folder lies in the tree, at the depth of the tests' own build folder, so that the
  // compiler cache (CMakeLists.txt) finds what that build compiled: the same commands, with
  // paths relative to the tree.
  std::string build = source_dir() + "/build-make-run-XXXXXX";
  ASSERT_NE(mkdtemp(build.data()), nullptr) << "cannot make a build folder in " << source_dir();

  // With the hub as this machine reaches it (its HF_* variables): the neural model, its words
  // from an MP3 of 24 kbit/s nearly all right.
  make_process make;
  make.log = scratch + "/make.log";
  EXPECT_TRUE(serve_with_make(build, {}, server, make)) << read_file(make.log);
  if (make_running(make)) {
    const served neural = transcribe_mp3(server, mp3);
    EXPECT_EQ(neural.kind, "wav2vec2") << read_file(make.log);
    EXPECT_GE(word_match_ratio(words_of(clip.transcript), words_of(neural.text)), 0.9)
        << neural.text;
  }
  end_make(make);
  EXPECT_TRUE(path_exists(build + "/velmora-server"));
  EXPECT_FALSE(holds_test_program(build)) << "make run built test programs";

  // The hub unreachable and an empty cache: one line says so, and pocketsphinx serves.
  const std::string home = scratch + "/hf-home";
  make_process offline;
  offline.log = scratch + "/make-offline.log";
  server.port = free_loopback_port();
  EXPECT_TRUE(
      serve_with_make(build,
                      {"HF_ENDPOINT=http://127.0.0.1:" + std::to_string(closed_port()),
                       "HF_HOME=" + home, "HF_HUB_CACHE=" + home + "/hub", "HF_HUB_OFFLINE="},
                      server, offline))
      << read_file(offline.log);
  if (make_running(offline)) {
    const served shipped = transcribe_mp3(server, mp3);
    EXPECT_EQ(shipped.kind, "pocketsphinx");
    // Most of its words: the MP3 costs pocketsphinx a few.
    EXPECT_GE(word_match_ratio(words_of(clip.transcript), words_of(shipped.text)), 0.5)
        << shipped.text;
    const std::string log = read_file(offline.log);
    const size_t said = log.find("make run: cannot fetch hf:facebook/wav2vec2-base-960h (");
    ASSERT_NE(said, std::string::npos) << log;
    const std::string line = log.substr(said, log.find('\n', said) - said);
    EXPECT_NE(line.find("Couldn't connect"), std::string::npos) << line;
    EXPECT_NE(line.find("serving the shipped pocketsphinx model models/quav-base.en.bin"),
              std::string::npos)
        << line;
    EXPECT_NE(
        line.find("fetch it later with " + build + "/velmora-fetch hf:facebook/wav2vec2-base-960h"),
        std::string::npos)
        << line;
  }
  end_make(offline);

  remove_tree(build);
  remove_tree(scratch);
}

}  // namespace
