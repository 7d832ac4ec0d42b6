// Loading model files: the shipped manifest, relative paths, and every way a file can fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/velmora.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/fifo_rescuer.h"
#include "tests/support/temp_files.h"

namespace {

// Writes model manifests into a temporary folder, hands their paths to
// velmora_init_from_file_with_params and checks the returned context together with what reached
// standard error. A good manifest comes from manifest(), and replaced() swaps one piece of it, so
// that many failing cases differ from a loadable model in a single place. The tables of failing
// cases take the same steps: write a file if the case needs one, capture standard error, load, end
// the capture, then judge. The pocketsphinx en-us model must be installed in the folder named
// here.
const char kModelFolder[] = "/usr/share/pocketsphinx/model/en-us";

// The acoustic and language model are given as absolute paths. extra_line goes in verbatim before
// the dictionary line, so it must be empty or end with its own newline, as "beam = 3\n" does.
// dictionary is taken as it stands, which lets a test pass a relative name or a path that does not
// exist.
std::string manifest(const std::string& backend, const std::string& extra_line,
                     const std::string& dictionary) {
  return "velmora-model 1\n"
         "# test model\n"
         "backend = " +
         backend + "\nlanguage = en\nacoustic_model = " + kModelFolder +
         "/en-us\nlanguage_model = " + kModelFolder + "/en-us.lm.bin\n" + extra_line +
         "dictionary = " + dictionary + "\n";
}

// Changes the first occurrence only, in a copy. from must occur in text: otherwise find gives npos
// and replace throws std::out_of_range, which fails the test instead of letting it run on an
// unchanged manifest. With "= en" the first match is the language line, since the backend line
// before it does not hold that text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

class ModelFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("velmora-model-file-");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to build
    // paths from an empty dir_.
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
  // The capture works on file descriptor 2, so text that a library prints itself is caught too.
  // Only one capture of standard error can be open at a time.
  testing::internal::CaptureStderr();
  velmora_context* ctx = velmora_init_from_file_with_params(shipped_model_path().c_str(), p);
  // The capture ends before the ASSERT: a fatal failure leaves the test at once and would
  // otherwise leave the capture open for the next one.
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
  // The dictionary is a bare name while the process runs in another folder, so the load can only
  // succeed if the name is joined to the manifest's folder. The other two paths stay absolute.
  ASSERT_TRUE(write_file(dir_ + "/model.bin", manifest("pocketsphinx", "", "words.dict")));
  velmora_context* ctx = velmora_init_from_file_with_params((dir_ + "/model.bin").c_str(),
                                                            velmora_context_default_params());
  EXPECT_NE(nullptr, ctx);
  velmora_free(ctx);
}

TEST_F(ModelFile, BadFilesGiveNullAndOneLine) {
  const std::string dict = std::string(kModelFolder) + "/cmudict-en-us.dict";
  std::string garbage;
  // 7919 leaves 239 modulo 256, and being odd it steps through all 256 byte values before
  // repeating: 0, 239, 222 and so on, sixteen rounds in 4096 bytes. The content is the same on
  // each run, and its leading zero byte already rules out a manifest's first line.
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) % 256);
  ASSERT_TRUE(write_file(dir_ + "/garbage.bin", garbage));
  // The installed acoustic model with its mdef or its sendump cut short, the other parts
  // linked: the recogniser crashed on either, or not, depending on what lay beyond the end.
  const std::string installed = std::string(kModelFolder) + "/en-us";
  for (const std::string cut : {"mdef", "sendump"}) {
    const std::string am = dir_ + "/short-" + cut;
    ASSERT_EQ(0, mkdir(am.c_str(), 0755));
    for (const std::string part : {"feat.params", "mdef", "means", "noisedict", "sendump",
                                   "variances", "transition_matrices"}) {
      // Only the part under test is a real file. It keeps the first 5000 bytes of the installed
      // one, so its beginning is genuine and only the end is gone.
      if (part == cut) {
        ASSERT_TRUE(write_file(am + "/" + part, read_file(installed + "/" + part).substr(0, 5000)));
      } else {
        ASSERT_EQ(0, symlink((installed + "/" + part).c_str(), (am + "/" + part).c_str()));
      }
    }
  }
  ASSERT_EQ(0, mkdir((dir_ + "/bad-am").c_str(), 0755));
  for (const char* part : {"mdef", "means", "variances", "transition_matrices"}) {
    ASSERT_TRUE(write_file(dir_ + "/bad-am/" + part, garbage));
  }
  struct {
    // Also becomes the file name, so it must be unique and hold no slash. The case "garbage"
    // rewrites garbage.bin with the same bytes, which leaves the later cases that use that file as
    // dictionary or language model unaffected.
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
      {"mdef cut short",
       replaced(manifest("pocketsphinx", "", dict), "acoustic_model = " + installed,
                "acoustic_model = " + dir_ + "/short-mdef"),
       "mdef' is cut short"},
      {"sendump cut short",
       replaced(manifest("pocketsphinx", "", dict), "acoustic_model = " + installed,
                "acoustic_model = " + dir_ + "/short-sendump"),
       "sendump' is cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + c.name + ".bin";
    // An empty string is a case of its own, an existing file of no bytes, which is why a missing
    // file needs the "-" marker.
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
    // Without this the next check would pass on silence: for an empty string find gives npos, and
    // size() - 1 wraps around to the same value.
    ASSERT_FALSE(err.empty());
    // The first newline must be the last character. "ab\n" gives 2 and 3 - 1, which agree;
    // "a\nb\n" gives 1 and 4 - 1, which do not.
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

// A folder that holds a config.json is meant as a neural model folder, whether named directly
// or by a manifest of backend wav2vec2: it is described from its configuration before anything
// else is read, and refused with one line that names the file at fault.
TEST_F(ModelFile, FoldersWithAConfigAreNeuralModelFolders) {
  const std::string folder = dir_ + "/neural";
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  // The JSON is broken, yet the description below must still come out, and a missing vocab.json
  // must be reported ahead of the syntax error.
  ASSERT_TRUE(write_file(folder + "/config.json", "{\"model_type\": \"wav2vec2\", [}"));
  const std::string named = dir_ + "/neural.bin";
  ASSERT_TRUE(write_file(named,
                         "velmora-model 1\nbackend = wav2vec2\nlanguage = en\n"
                         "model_folder = neural\n"));
  for (const std::string& path : {folder, named}) {
    SCOPED_TRACE(path);
    const velmora_model_info info = velmora_model_file_info(path.c_str());
    EXPECT_STREQ(info.kind, "wav2vec2");
    EXPECT_TRUE(info.shares_weights);
    EXPECT_GT(info.weights_bytes, info.decoder_bytes) << "a base model's estimates";
    EXPECT_EQ(info.live_behaviour, VELMORA_LIVE_REDECODED_WINDOW);
  }
  // The order matters: the first two cases need a folder with config.json alone, and the third
  // adds the other files, which stay there. Moved ahead, it would leave nothing missing for the
  // others to report.
  struct {
    const char* name;
    std::string path;
    const char* message;
  } cases[] = {
      {"files missing", folder, "vocab.json is missing"},
      {"files missing, by a manifest", named, "vocab.json is missing"},
      {"config not JSON", folder, "config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "config not JSON") {
      // With these three present the check for missing files is satisfied and the load gets as far
      // as the content.
      for (const char* name : {"vocab.json", "preprocessor_config.json", "model.safetensors"}) {
        ASSERT_TRUE(write_file(folder + "/" + name, "{}"));
      }
    }
    testing::internal::CaptureStderr();
    velmora_context* ctx =
        velmora_init_from_file_with_params(c.path.c_str(), velmora_context_default_params());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nullptr, ctx);
    velmora_free(ctx);
    EXPECT_NE(std::string::npos, err.find(c.message)) << err;
    EXPECT_NE(std::string::npos, err.find("model folder '")) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "exactly one line: " << err;
  }
  // A folder without one is no model.
  const velmora_model_info none = velmora_model_file_info(dir_.c_str());
  // dir_ holds the neural folder and neural.bin but no config.json directly, so the subfolder's
  // one must not count.
  EXPECT_STREQ(none.kind, "");
}

// Opening a FIFO for reading normally waits until a writer opens it, so a loader that simply
// opened the path it was given would hang here. The refusal has to come from looking at the kind
// of file first.
TEST_F(ModelFile, WhatIsNoRegularFileIsRefusedAtOnce) {
  const std::string installed = std::string(kModelFolder) + "/en-us";
  const std::string dict = std::string(kModelFolder) + "/cmudict-en-us.dict";
  const std::string lm = std::string(kModelFolder) + "/en-us.lm.bin";
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  ASSERT_EQ(0, mkdir((dir_ + "/folder").c_str(), 0755));
  // Acoustic model folders of links to the installed parts, with one part a FIFO.
  const char* const parts[] = {
      "feat.params", "mdef", "means", "noisedict", "sendump", "variances", "transition_matrices"};
  std::vector<std::string> fifos = {fifo};
  for (const char* fifo_part : {"feat.params", "mdef", "noisedict", "sendump"}) {
    const std::string am = dir_ + "/am-" + fifo_part;
    ASSERT_EQ(0, mkdir(am.c_str(), 0755));
    for (const char* part : parts) {
      const std::string path = am + "/" + part;
      if (std::string(part) == fifo_part) {
        ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
        fifos.push_back(path);
      } else {
        ASSERT_EQ(0, symlink((installed + "/" + part).c_str(), path.c_str()));
      }
    }
  }
  const std::string good = manifest("pocketsphinx", "", dict);
  const auto with_acoustic_model = [&](const std::string& am) {
    return replaced(good, "acoustic_model = " + installed, "acoustic_model = " + am);
  };
  struct refusal {
    std::string name;
    std::string model;    // path handed to the engine
    std::string content;  // written to a manifest at model when not empty
    std::string message;  // part of the line on standard error
  };
  // Rows with empty content hand over a path that is already there. For /dev/tty only the quoted
  // path is expected, because opening it depends on whether the process has a controlling
  // terminal.
  std::vector<refusal> table = {
      {"manifest a FIFO", fifo, "",
       "'" + fifo + "' is not a velmora model manifest (not a regular file)"},
      {"manifest a folder", dir_ + "/folder", "", "is a directory"},
      {"manifest /dev/tty", "/dev/tty", "", "'/dev/tty' "},
      {"language model a FIFO", dir_ + "/lm.bin", replaced(good, lm, fifo),
       "language model '" + fifo + "' is not a regular file"},
      {"language model a folder", dir_ + "/lm-folder.bin", replaced(good, lm, dir_ + "/folder"),
       "language model '" + dir_ + "/folder' is not a regular file"},
      {"dictionary a FIFO", dir_ + "/dict.bin", manifest("pocketsphinx", "", fifo),
       "dictionary '" + fifo + "' is not a regular file"},
      {"dictionary a folder", dir_ + "/dict-folder.bin",
       manifest("pocketsphinx", "", dir_ + "/folder"), "is not a regular file"},
      {"acoustic model a FIFO", dir_ + "/am.bin", with_acoustic_model(fifo),
       "acoustic model folder '" + fifo + "' is not a folder"},
  };
  for (const char* fifo_part : {"feat.params", "mdef", "noisedict", "sendump"}) {
    const std::string am = dir_ + "/am-" + fifo_part;
    table.push_back({std::string("acoustic ") + fifo_part + " a FIFO",
                     dir_ + "/am-" + fifo_part + ".bin", with_acoustic_model(am),
                     "acoustic model file '" + am + "/" + fifo_part + "' is not a regular file"});
  }
  // Standard input, unless the test runs with a regular file there (then it may be read).
  struct stat in;
  if (fstat(0, &in) == 0 && !S_ISREG(in.st_mode)) {
    table.push_back({"manifest /dev/stdin", "/dev/stdin", "", "'/dev/stdin' "});
  }

  // Constructed once the list of FIFOs is complete and before the first load, and alive until the
  // last one is over.
  fifo_rescuer rescuer(fifos, 20);
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // Nothing may be written to the other paths: opening a FIFO for writing would itself wait for
    // a reader.
    if (!c.content.empty()) {
      ASSERT_TRUE(write_file(c.model, c.content));
    }
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    velmora_context* ctx =
        velmora_init_from_file_with_params(c.model.c_str(), velmora_context_default_params());
    const std::string err = testing::internal::GetCapturedStderr();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(nullptr, ctx);
    velmora_free(ctx);
    EXPECT_LT(seconds, 10.0) << "refused at once, not after a writer came";
    EXPECT_NE(std::string::npos, err.find(c.message)) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "exactly one line: " << err;
  }
}

TEST_F(ModelFile, NullContextIsAcceptedWhereTheInterfaceSaysSo) {
  // These two calls have no result to check; they pass by returning.
  velmora_free(nullptr);
  velmora_print_timings(nullptr);
  EXPECT_EQ(0, velmora_full_n_segments(nullptr));
  EXPECT_STREQ("", velmora_full_get_segment_text(nullptr, 0));
  EXPECT_NE(0, velmora_full_parallel(nullptr, velmora_full_default_params(0), nullptr, 0, 1));
}

}  // namespace
