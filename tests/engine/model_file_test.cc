// Loading model files: the shipped manifest, relative paths, and every way a file can fail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "engine/velmora.h"
#include "tests/engine/engine_test_support.h"
#include "tests/support/temp_files.h"

namespace {

const char kModelFolder[] = "/usr/share/pocketsphinx/model/en-us";

std::string manifest(const std::string& backend, const std::string& extra_line,
                     const std::string& dictionary) {
  return "velmora-model 1\n"
         "# test model\n"
         "backend = " +
         backend + "\nlanguage = en\nacoustic_model = " + kModelFolder +
         "/en-us\nlanguage_model = " + kModelFolder + "/en-us.lm.bin\n" + extra_line +
         "dictionary = " + dictionary + "\n";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

class ModelFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("velmora-model-file-");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { remove_tree(dir_); }
  std::string dir_;
};

TEST_F(ModelFile, ShippedModelLoadsAndKeepsNoContextParamsSurprise) {
  velmora_context_params p = velmora_context_default_params();
  EXPECT_TRUE(p.gpu);
  EXPECT_FALSE(p.flash_attention);
  EXPECT_FALSE(p.dtw_timestamps);
  EXPECT_EQ(0, p.dtw_heads_preset);
  testing::internal::CaptureStderr();
  velmora_context* ctx = velmora_init_from_file_with_params(shipped_model_path().c_str(), p);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(nullptr, ctx);
  EXPECT_EQ("", err) << "loading prints nothing, not even the recogniser's log";
  EXPECT_EQ(velmora_lang_id("en"), velmora_full_lang_id(ctx));
  EXPECT_NE(0, velmora_ctx_init_openvino_encoder(ctx, nullptr, "CPU", nullptr));
  testing::internal::CaptureStderr();
  velmora_print_timings(ctx);
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("load time"));
  velmora_free(ctx);
}

TEST_F(ModelFile, RelativePathsAreTakenFromTheManifestFolder) {
  // A model folder of its own: links to the installed resources, named relatively.
  ASSERT_EQ(0, symlink((std::string(kModelFolder) + "/cmudict-en-us.dict").c_str(),
                       (dir_ + "/words.dict").c_str()));
  ASSERT_TRUE(write_file(dir_ + "/model.bin", manifest("pocketsphinx", "", "words.dict")));
  velmora_context* ctx = velmora_init_from_file_with_params((dir_ + "/model.bin").c_str(),
                                                            velmora_context_default_params());
  EXPECT_NE(nullptr, ctx);
  velmora_free(ctx);
}

TEST_F(ModelFile, BadFilesGiveNullAndOneLine) {
  const std::string dict = std::string(kModelFolder) + "/cmudict-en-us.dict";
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) % 256);
  ASSERT_TRUE(write_file(dir_ + "/garbage.bin", garbage));
  ASSERT_EQ(0, mkdir((dir_ + "/bad-am").c_str(), 0755));
  for (const char* part : {"mdef", "means", "variances", "transition_matrices"}) {
    ASSERT_TRUE(write_file(dir_ + "/bad-am/" + part, garbage));
  }
  struct {
    const char* name;
    std::string content;  // written to the file; "-" = do not create it
    const char* message;  // part of the line on standard error
  } cases[] = {
      {"missing", "-", "does not exist"},
      {"empty", "", "not a velmora model manifest"},
      {"garbage", garbage, "not a velmora model manifest"},
      {"wrong first line", "velmora-model 2\n", "not a velmora model manifest"},
      {"unknown backend", manifest("kaldi", "", dict), "unknown backend 'kaldi'"},
      {"unknown key", manifest("pocketsphinx", "beam = 3\n", dict), "unknown key 'beam'"},
      {"repeated key", manifest("pocketsphinx", "language = en\n", dict), "given twice"},
      {"no equals sign", manifest("pocketsphinx", "just words\n", dict), "key = value"},
      {"missing key", "velmora-model 1\nbackend = pocketsphinx\n", "missing key"},
      {"unknown language", replaced(manifest("pocketsphinx", "", dict), "= en", "= xx"),
       "unknown language 'xx'"},
      {"missing dictionary", manifest("pocketsphinx", "", "/nonexistent/words.dict"),
       "dictionary '/nonexistent/words.dict' does not exist"},
      {"garbage dictionary", manifest("pocketsphinx", "", dir_ + "/garbage.bin"),
       "is not a pronunciation dictionary"},
      {"garbage language model",
       replaced(manifest("pocketsphinx", "", dict), std::string(kModelFolder) + "/en-us.lm.bin",
                dir_ + "/garbage.bin"),
       "is not an ARPA, DMP or binary n-gram model"},
      {"missing acoustic model",
       replaced(manifest("pocketsphinx", "", dict),
                "acoustic_model = " + std::string(kModelFolder) + "/en-us",
                "acoustic_model = " + dir_ + "/none"),
       "does not exist"},
      {"garbage acoustic model",
       replaced(manifest("pocketsphinx", "", dict),
                "acoustic_model = " + std::string(kModelFolder) + "/en-us",
                "acoustic_model = " + dir_ + "/bad-am"),
       "is not in a known format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + c.name + ".bin";
    if (c.content != "-") {
      ASSERT_TRUE(write_file(path, c.content));
    }
    testing::internal::CaptureStderr();
    velmora_context* ctx =
        velmora_init_from_file_with_params(path.c_str(), velmora_context_default_params());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nullptr, ctx);
    velmora_free(ctx);
    EXPECT_NE(std::string::npos, err.find(c.message)) << err;
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "exactly one line: " << err;
  }
}

TEST_F(ModelFile, PathsThatAreNoFilesGiveNullAndOneLine) {
  ASSERT_EQ(0, mkdir((dir_ + "/folder.bin").c_str(), 0755));
  struct {
    std::string path;
    const char* message;
  } cases[] = {
      {dir_ + "/folder.bin", "is a directory"},
      {"/dev/null", "not a velmora model manifest"},
      {"/nonexistent/folder/model.bin", "does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr,
              velmora_init_from_file_with_params(c.path.c_str(), velmora_context_default_params()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find(c.message)) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, velmora_init_from_file_with_params(nullptr, velmora_context_default_params()));
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
}

TEST_F(ModelFile, NullContextIsAcceptedWhereTheInterfaceSaysSo) {
  velmora_free(nullptr);
  velmora_print_timings(nullptr);
  EXPECT_EQ(0, velmora_full_n_segments(nullptr));
  EXPECT_STREQ("", velmora_full_get_segment_text(nullptr, 0));
  EXPECT_NE(0, velmora_full_parallel(nullptr, velmora_full_default_params(0), nullptr, 0, 1));
}

}  // namespace
