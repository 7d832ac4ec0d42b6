// The server started on facebook/wav2vec2-base-960h by its hub name with an empty cache of its
// own: it fetches the model from the hub that the environment names (HF_ENDPOINT and the other
// HF_HUB_* settings passed on, else the public hub) before it serves, transcribes real speech
// with it, and leaves the cache in the hub's layout with nothing half-downloaded. A hub that
// cannot be reached fails this test, with the server's reason: it is the one proof that what a
// user gets on a first start works.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/http_session.h"
#include "tests/support/librivox.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_files.h"

namespace {

const char kName[] = "hf:facebook/wav2vec2-base-960h";

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Where a symbolic link points, as written in it; empty when path is not one.
std::string link_target(const std::string& path) {
  char target[4096];
  const ssize_t length = readlink(path.c_str(), target, sizeof target);
  return length > 0 ? std::string(target, length) : std::string();
}

// The server and its cache, stopped and removed however the test ends.
class RealHubServer : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = make_temp_dir("velmora-real-hub-server-");
    ASSERT_FALSE(home_.empty());
  }
  void TearDown() override {
    EXPECT_EQ(sanitizer_findings(server_), "");
    discard_server(server_);
    remove_tree(home_);
  }

  std::string home_;
  server_process server_;
};

TEST_F(RealHubServer, FetchesWav2vec2Base960hIntoAFreshCacheAndTranscribes) {
  const std::string cache = home_ + "/hub";
  const char* endpoint = std::getenv("HF_ENDPOINT");
  const std::string hub = endpoint != nullptr ? endpoint : "the public hub";

  server_options options;
  options.args = {"-t", "1", "-m", kName};
  // The cache is the test's own; the hub and its timeouts are the environment's. Offline
  // settings of the machine would leave nothing to fetch with.
  options.env = {"HF_HOME=" + home_, "HF_HUB_CACHE=" + cache, "HF_HUB_OFFLINE=0"};
  // The server fetches the weights (378 MB) before it listens.
  options.start_limit_s = 600;
  const bool started = start_server(options, server_) &&
                       wait_for_output(server_, "velmora server listening at http://", false, 60);
  ASSERT_TRUE(started) << "the server did not serve " << kName << " fetched from " << hub
                       << " into an empty cache; it said:\n"
                       << server_stderr(server_);

  // Real speech, nearly every word right.
  const librivox_clip clip = librivox_clip_named("0880");
  auto answer = post_form(server_, "/inference",
                          {file_part(read_file(clip.path)), form_field("response_format", "text")});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_GE(word_match_ratio(words_of(clip.transcript), words_of(answer->body)), 0.9)
      << answer->body;

  // The hub's layout: the commit that main named, its snapshot of links into the blobs, and no
  // download left incomplete beside them.
  const std::string repo = cache + "/models--facebook--wav2vec2-base-960h";
  EXPECT_EQ(names_in(repo), (std::vector<std::string>{"blobs", "refs", "snapshots"}));
  const std::string commit = read_file(repo + "/refs/main");
  EXPECT_EQ(commit.size(), 40u) << commit;
  EXPECT_EQ(names_in(repo + "/snapshots"), std::vector<std::string>{commit});
  const std::vector<std::string> blobs = names_in(repo + "/blobs");
  EXPECT_FALSE(blobs.empty());
  for (const std::string& blob : blobs) EXPECT_FALSE(ends_with(blob, ".incomplete")) << blob;
  for (const char* file :
       {"config.json", "vocab.json", "preprocessor_config.json", "model.safetensors"}) {
    const std::string target = link_target(repo + "/snapshots/" + commit + "/" + file);
    ASSERT_EQ(target.rfind("../../blobs/", 0), 0u) << file << " -> " << target;
    const std::string blob = target.substr(std::string("../../blobs/").size());
    EXPECT_NE(std::find(blobs.begin(), blobs.end(), blob), blobs.end()) << file << " -> " << target;
  }
  // And the server says it serves that commit.
  auto health = client_for(server_)->Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(nlohmann::json::parse(health->body, nullptr, false).value("model_name", ""),
            std::string(kName) + "@" + commit);

  EXPECT_TRUE(server_alive(server_)) << server_stderr(server_);
}

}  // namespace
