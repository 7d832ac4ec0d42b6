// One real fetch of facebook/wav2vec2-base-960h from the hub that the environment names
// (HF_ENDPOINT, else the public hub), into a fresh cache folder.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "hub/fetch.h"
#include "tests/support/hex_text.h"
#include "tests/support/temp_files.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string sha256_of_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
    EVP_DigestUpdate(context, buffer.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  return hex_text(digest, length);
}

class RealHub : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = make_temp_dir("velmora-real-hub-");
    ASSERT_FALSE(cache_.empty());
    options_.hub.cache_folder = cache_;
    // Offline settings of the machine would test nothing here.
    options_.hub.offline = false;
    // A hub that drops packets should skip this test, not hold it until ctest's limit, whatever
    // long timeouts the environment gives for slow answers.
    options_.hub.etag_timeout_s = std::min(options_.hub.etag_timeout_s, 120L);
    options_.hub.download_timeout_s = std::min(options_.hub.download_timeout_s, 120L);
    options_.on_event = nullptr;
    ASSERT_TRUE(parse_model_name("hf:facebook/wav2vec2-base-960h", &name_));
  }
  void TearDown() override { remove_tree(cache_); }

  // Fetches; a hub that cannot be reached skips the test, saying so, rather than failing it.
  bool fetch(std::string* folder) {
    std::string error;
    if (fetch_model(name_, options_, folder, &error)) return true;
    if (contains(error, "the hub did not answer usably")) {
      unreachable_ = "the hub at " + options_.hub.endpoint + " cannot be reached: " + error;
    } else {
      ADD_FAILURE() << error;
    }
    return false;
  }

  std::string cache_;
  fetch_options options_;
  hub_model_name name_;
  std::string unreachable_;
};

TEST_F(RealHub, TheSmallFilesOfWav2vec2Base960h) {
  options_.files = {"config.json", "vocab.json", "preprocessor_config.json"};
  std::string folder;
  if (!fetch(&folder)) {
    if (!unreachable_.empty()) GTEST_SKIP() << unreachable_;
    return;
  }
  const std::string repo = cache_ + "/models--facebook--wav2vec2-base-960h";
  const std::string commit = read_file(repo + "/refs/main");
  EXPECT_EQ(commit.size(), 40u);
  EXPECT_EQ(folder, repo + "/snapshots/" + commit);
  EXPECT_TRUE(contains(read_file(folder + "/config.json"), "Wav2Vec2ForCTC"));
  EXPECT_TRUE(contains(read_file(folder + "/vocab.json"), "<pad>"));
  EXPECT_TRUE(contains(read_file(folder + "/preprocessor_config.json"), "16000"));
  EXPECT_TRUE(path_exists(folder + "/tokenizer_config.json"));  // optional, and there

  // Again at that commit, offline: the cache alone.
  hub_model_name pinned = name_;
  pinned.revision = commit;
  options_.hub.offline = true;
  std::string again, error;
  ASSERT_TRUE(fetch_model(pinned, options_, &again, &error)) << error;
  EXPECT_EQ(again, folder);
}

// The weights (378 MB), whose SHA-256 the fetcher checks against the hub's ETag: checked here
// once more, from the file as it lies in the cache.
TEST_F(RealHub, TheWeightsOfWav2vec2Base960hWithTheirChecksum) {
  options_.files = {"model.safetensors"};
  options_.optional_files = {};
  std::string folder;
  if (!fetch(&folder)) {
    if (!unreachable_.empty()) GTEST_SKIP() << unreachable_;
    return;
  }
  const std::string weights = folder + "/model.safetensors";
  char target[4096];
  const ssize_t length = readlink(weights.c_str(), target, sizeof target);
  ASSERT_GT(length, 0);
  const std::string blob = std::string(target, length);
  ASSERT_EQ(blob.rfind("../../blobs/", 0), 0u) << blob;
  EXPECT_EQ(sha256_of_file(weights), blob.substr(std::string("../../blobs/").size()));
  // A safetensors file: an 8-byte header length, then the header's JSON.
  std::ifstream in(weights, std::ios::binary);
  char head[9] = {};
  in.read(head, 9);
  EXPECT_EQ(head[8], '{');
}

}  // namespace
