// Telling a model folder from a manifest, and checking its four files before any is read: the
// hub cache's layout of links into blobs/ passes; a missing, dangling, wrong-kind or waiting
// file is named.
#include "engine/wav2vec2/model_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "engine/wav2vec2/safetensors.h"
#include "tests/support/safetensors_writer.h"
#include "tests/support/temp_files.h"

namespace {

using velmora::wav2vec2::check_model_folder;
using velmora::wav2vec2::looks_like_model_folder;
using velmora::wav2vec2::model_folder_files;
using velmora::wav2vec2::read_small_file;

const std::string kBase = std::string(VELMORA_WAV2VEC2_FIXTURES) + "/base-960h/";
// The tests build their folders from this list, so a file that check_model_folder() comes to
// require has to be added here, and content_of() must be able to supply it.
const char* const kFiles[] = {"config.json", "vocab.json", "preprocessor_config.json",
                              "model.safetensors"};

class ModelFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("velmora-model-folder-");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { remove_tree(dir_); }

  // The content a model folder's file gets: base-960h's files, and a small weight file.
  static std::string content_of(const std::string& name) {
    // The weights are made here: one tensor of two floats, 8 bytes of data. That is enough for a
    // file that opens and holds a tensor to be found by name; it is not a network that could run.
    if (name == "model.safetensors") {
      return safetensors_image({{"lm_head.bias", "F32", {2}, f32_bytes({0.5f, -0.5f})}});
    }
    return read_file(kBase + name);
  }

  // A folder holding the four files as plain files.
  std::string plain_folder(const std::string& name) {
    const std::string folder = dir_ + "/" + name;
    // mkdir fails on a folder that exists, so each call within one test needs a new name.
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (const char* file : kFiles) EXPECT_TRUE(write_file(folder + "/" + file, content_of(file)));
    return folder;
  }

  std::string dir_;
};

TEST_F(ModelFolderTest, PlainFilesAndTheHubCachesLinksIntoBlobsPass) {
  // The hub's layout: snapshots/<commit>/<file> a relative link to ../../blobs/<etag>.
  const std::string repo = dir_ + "/models--facebook--wav2vec2-base-960h";
  const std::string snapshot = repo + "/snapshots/0123456789abcdef0123456789abcdef01234567";
  // mkdir makes one level at a time, so the parents come first.
  ASSERT_EQ(mkdir(repo.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((repo + "/blobs").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((repo + "/snapshots").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(snapshot.c_str(), 0700), 0);
  int blob = 0;
  for (const char* file : kFiles) {
    const std::string etag = "blob" + std::to_string(blob++);
    ASSERT_TRUE(write_file(repo + "/blobs/" + etag, content_of(file)));
    // The link's target is resolved from the folder that holds the link, not from the working
    // directory: two levels up from snapshots/<commit> is the repository, where blobs/ lies.
    ASSERT_EQ(symlink(("../../blobs/" + etag).c_str(), (snapshot + "/" + file).c_str()), 0);
  }

  // The last entry is the snapshot again with a trailing slash, which must not lead to a double
  // slash in the paths returned.
  for (const std::string& folder : {plain_folder("plain"), snapshot, snapshot + "/"}) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(looks_like_model_folder(folder));
    model_folder_files files;
    std::string error;
    ASSERT_TRUE(check_model_folder(folder, &files, &error)) << error;
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    // The paths keep the names inside the folder. For the snapshot that means the link's own path,
    // not the blob it leads to.
    EXPECT_EQ(files.config, prefix + "config.json");
    EXPECT_EQ(files.vocabulary, prefix + "vocab.json");
    EXPECT_EQ(files.preprocessor, prefix + "preprocessor_config.json");
    EXPECT_EQ(files.weights, prefix + "model.safetensors");
    // The paths lead to the files' content, through the links.
    EXPECT_EQ(read_file(files.config), read_file(kBase + "config.json"));
    velmora::wav2vec2::safetensors_file weights;
    ASSERT_TRUE(velmora::wav2vec2::open_safetensors(files.weights, &weights, &error)) << error;
    EXPECT_NE(velmora::wav2vec2::find_tensor(weights, "lm_head.bias"), nullptr);
  }
}

TEST_F(ModelFolderTest, AManifestOrAnEmptyFolderIsNotAModelFolder) {
  const std::string manifest = dir_ + "/en-us.model";
  ASSERT_TRUE(write_file(manifest, "backend pocketsphinx\n"));
  const std::string empty = dir_ + "/empty";
  ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
  EXPECT_FALSE(looks_like_model_folder(manifest));
  EXPECT_FALSE(looks_like_model_folder(empty));
  // A path that does not exist gives a plain false here; it is check_model_folder() that tells the
  // reasons apart.
  EXPECT_FALSE(looks_like_model_folder(dir_ + "/absent"));

  model_folder_files files;
  std::string error;
  EXPECT_FALSE(check_model_folder(manifest, &files, &error));
  EXPECT_EQ(error, manifest + " is not a folder");
  EXPECT_FALSE(check_model_folder(dir_ + "/absent", &files, &error));
  EXPECT_NE(error.find("cannot be found"), std::string::npos) << error;
  EXPECT_FALSE(check_model_folder(empty, &files, &error));
  // All four files are missing, yet the message names one: config.json is the first to be
  // reported.
  EXPECT_EQ(error, "config.json is missing from the model folder " + empty);
}

TEST_F(ModelFolderTest, EachDamagedFileIsNamed) {
  // Each case replaces one file of a sound folder by something else.
  const struct {
    const char* what;
    const char* file;
    // Gets the path of a file that exists. Damage that puts something else there has to remove the
    // file first, since symlink, mkdir and mkfifo all fail on a name in use.
    void (*damage)(const std::string& path);
    const char* reason;
  } cases[] = {
      {"missing", "model.safetensors", [](const std::string& path) { std::remove(path.c_str()); },
       "model.safetensors is missing from the model folder"},
      {"missing", "preprocessor_config.json",
       [](const std::string& path) { std::remove(path.c_str()); },
       "preprocessor_config.json is missing from the model folder"},
      {"a dangling link", "vocab.json",
       [](const std::string& path) {
         std::remove(path.c_str());
         ASSERT_EQ(symlink("../blobs/absent", path.c_str()), 0);
       },
       "is missing (or a link to nothing)"},
      {"a folder", "config.json",
       [](const std::string& path) {
         std::remove(path.c_str());
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
       },
       "is a folder, not a file"},
      {"a FIFO without a writer", "model.safetensors",
       [](const std::string& path) {
         std::remove(path.c_str());
         // Opening a FIFO for reading blocks until a writer comes. The check therefore has to look
         // at the file's type before any ordinary open, or this case would hang instead of
         // failing.
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
       },
       "is not a regular file"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.what);
    // A new, sound folder for each case (case0, case1 and so on), so the damage of one cannot be
    // the reason another is refused.
    const std::string folder = plain_folder("case" + std::to_string(n++));
    c.damage(folder + "/" + c.file);
    model_folder_files files;
    std::string error;
    EXPECT_FALSE(check_model_folder(folder, &files, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_NE(error.find(folder), std::string::npos) << error;
    // rfind with position 0 can match only at the start, so this tests that the message begins
    // with the file's name.
    EXPECT_EQ(error.rfind(c.file, 0), 0u) << error;  // the file's name first
  }
}

TEST_F(ModelFolderTest, SmallFilesAreReadWholeUpToTheirLimit) {
  const std::string path = dir_ + "/small.json";
  ASSERT_TRUE(write_file(path, "0123456789"));
  const std::string fifo = dir_ + "/fifo.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string text, error;
  // The limit is inclusive: 10 bytes pass with a limit of 10 and are refused with 9.
  EXPECT_TRUE(read_small_file(path, 10, &text, &error)) << error;
  EXPECT_EQ(text, "0123456789");
  EXPECT_FALSE(read_small_file(path, 9, &text, &error));
  EXPECT_EQ(error, "is larger than 9 bytes");
  // text still held the ten digits of the successful read, so this shows that a refusal clears it
  // and leaves no earlier content to be taken for the file's.
  EXPECT_TRUE(text.empty());
  EXPECT_FALSE(read_small_file(fifo, 10, &text, &error));
  // The reason comes without the path, so a caller that wants the file named has to add it.
  EXPECT_EQ(error, "is not a regular file");
  EXPECT_FALSE(read_small_file(dir_, 10, &text, &error));
  EXPECT_EQ(error, "is a folder, not a file");
}

}  // namespace
