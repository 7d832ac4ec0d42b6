// The cache shared with the hub's own Python client (huggingface_hub), both ways: what one
// fetched, the other finds without downloading it again, online and offline.
#include "tests/support/python_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hub/fetch.h"
#include "tests/support/fake_hub.h"
#include "tests/support/temp_files.h"

namespace {

const std::vector<std::string> kFiles = {"config.json", "vocab.json", "preprocessor_config.json",
                                         "model.safetensors", "tokenizer_config.json"};

// Asks the hub's client for each file of velmora-test/tiny at a revision; prints a JSON object
// from file to the path it gave, and whether it knows special_tokens_map.json to be absent.
const char kDownload[] = R"(
import json, sys
from huggingface_hub import hf_hub_download, try_to_load_from_cache
from huggingface_hub.file_download import _CACHED_NO_EXIST
revision, files = sys.argv[1], sys.argv[2:]
paths = {f: hf_hub_download("velmora-test/tiny", f, revision=revision) for f in files}
paths["absent known"] = try_to_load_from_cache(
    "velmora-test/tiny", "special_tokens_map.json", revision=revision) is _CACHED_NO_EXIST
print(json.dumps(paths))
)";

class PythonClient : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(find_hub_python(&python_, &error)) << error;
    ASSERT_TRUE(start_fake_hub(&hub_, &error)) << error;
    home_ = make_temp_dir("velmora-hub-home-");
    ASSERT_FALSE(home_.empty());
    cache_ = home_ + "/hub";
  }
  void TearDown() override {
    stop_fake_hub(&hub_);
    remove_tree(home_);
  }

  // The hub's client on the fake hub and this test's cache; the environment's other HF_HUB_*
  // settings (HF_HUB_DISABLE_XET and the timeouts) are passed on as they are.
  nlohmann::json python_download(const std::string& revision, const std::vector<std::string>& files,
                                 bool offline) {
    program_run run;
    run.args = {python_, "-c", kDownload, revision};
    run.args.insert(run.args.end(), files.begin(), files.end());
    run.env = {"HF_ENDPOINT=" + hub_.endpoint, "HF_HOME=" + home_, "HF_HUB_CACHE=" + cache_,
               std::string("HF_HUB_OFFLINE=") + (offline ? "1" : "0"), "HF_TOKEN="};
    const program_result result = run_captured(run);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return nlohmann::json::parse(result.out, nullptr, false);
  }

  fetch_options options() {
    fetch_options options;
    options.hub = fake_hub_settings(hub_, cache_);
    options.on_event = nullptr;
    return options;
  }

  // Downloads of files (the hub's client also asks the hub for things other than files).
  int gets() {
    int count = 0;
    for (const fake_hub_request& request : fake_hub_requests(hub_)) {
      const bool file =
          request.port == "cdn" || request.path.find("/resolve/") != std::string::npos;
      count += request.method == "GET" && file;
    }
    return count;
  }

  std::string python_;
  fake_hub hub_;
  std::string home_;
  std::string cache_;
};

TEST_F(PythonClient, FindsWhatWeFetched) {
  hub_model_name name;
  ASSERT_TRUE(parse_model_name("hf:velmora-test/tiny", &name));
  std::string folder, error;
  ASSERT_TRUE(fetch_model(name, options(), &folder, &error)) << error;
  const int our_gets = gets();
  ASSERT_EQ(our_gets, 5);

  for (const bool offline : {false, true}) {
    SCOPED_TRACE(offline ? "offline" : "online");
    const nlohmann::json paths = python_download("main", kFiles, offline);
    ASSERT_TRUE(paths.is_object());
    for (const std::string& file : kFiles) EXPECT_EQ(paths[file], folder + "/" + file) << file;
    // Our mark of the file that the repository lacks is read by the hub's client too.
    EXPECT_EQ(paths["absent known"], true);
  }
  EXPECT_EQ(gets(), our_gets);  // the hub's client asked for metadata only
}

TEST_F(PythonClient, WeFindWhatItFetched) {
  const nlohmann::json paths = python_download("main", kFiles, false);
  ASSERT_TRUE(paths.is_object());
  const int its_gets = gets();
  const std::string snapshot =
      cache_ + "/models--velmora-test--tiny/snapshots/" + fake_main_commit();

  hub_model_name name;
  ASSERT_TRUE(parse_model_name("hf:velmora-test/tiny", &name));
  for (const bool allow_download : {false, true}) {
    SCOPED_TRACE(allow_download ? "online" : "cache only");
    fetch_options ours = options();
    ours.allow_download = allow_download;
    std::string folder, error;
    ASSERT_TRUE(fetch_model(name, ours, &folder, &error)) << error;
    EXPECT_EQ(folder, snapshot);
    for (const std::string& file : kFiles) EXPECT_EQ(paths[file], folder + "/" + file) << file;
  }
  EXPECT_EQ(gets(), its_gets);

  // A pull request's branch, whose ref is a nested path under refs/.
  const nlohmann::json pr = python_download("refs/pr/1", {"config.json"}, false);
  ASSERT_TRUE(pr.is_object());
  ASSERT_TRUE(parse_model_name("hf:velmora-test/tiny@refs/pr/1", &name));
  fetch_options offline = options();
  offline.hub.offline = true;
  offline.files = {"config.json"};
  std::string folder, error;
  ASSERT_TRUE(fetch_model(name, offline, &folder, &error)) << error;
  EXPECT_EQ(pr["config.json"], folder + "/config.json");
  EXPECT_NE(read_file(folder + "/config.json").find("refs/pr/1"), std::string::npos);
}

}  // namespace
