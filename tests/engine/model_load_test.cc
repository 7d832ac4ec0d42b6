// Loading a model: the dictionary that the decoders get, the decoders made with the model, and
// the private file that holds the dictionary.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/decoder_pool.h"
#include "engine/engine_context.h"
#include "engine/model_manifest.h"
#include "engine/pocketsphinx/decoder.h"
#include "engine/pocketsphinx/dictionary_cut.h"
#include "engine/pocketsphinx/model.h"
#include "engine/pocketsphinx/samples.h"
#include "engine/private_file.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/temp_files.h"

namespace {

using velmora::engine_context;
using velmora::load_engine_context;
using velmora::private_file;
using velmora::private_file_kind;
using velmora::write_private_file;
using velmora::pocketsphinx::create_decoder;
using velmora::pocketsphinx::cut_dictionary;
using velmora::pocketsphinx::decoder_ptr;
using velmora::pocketsphinx::dictionary_cut;
using velmora::pocketsphinx::model_files;
using velmora::pocketsphinx::recognised_word;

// Loads the shipped model through the engine's inner layers and compares the outcome with a
// reference: decoding with the cut dictionary against the whole one, the decoder pool's size
// against the number asked for, and the files and descriptors in use against the state before. The
// manifest read here supplies the paths that the comparisons start from. Leftovers are found by
// listing folders, with TMPDIR pointed at an empty one for the length of a test; since that
// changes the environment of the whole process, those tests put the old value back at their end.
model_files shipped_manifest() {
  velmora::model_manifest m;
  std::string error;
  EXPECT_TRUE(velmora::read_model_manifest(shipped_model_path(), &m, &error)) << error;
  return velmora::pocketsphinx::files_of(m);
}

// Names in a folder, "." and ".." left out.
std::vector<std::string> entries_of(const std::string& dir) {
  // A folder that cannot be opened gives the same empty list as an empty folder.
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

// Whether every line of part is a line of whole, in the same order.
bool lines_in_order(const std::string& part, const std::string& whole) {
  // Both texts are read forwards once, and a matched line is used up. "a\nc" is found in "a\nb\nc"
  // by skipping b; "c\na" is not, because nothing is left after c. An empty part gives true, and a
  // line that occurs twice in part must occur twice in whole.
  std::istringstream a(part), b(whole);
  std::string wanted, line;
  while (std::getline(a, wanted)) {
    do {
      if (!std::getline(b, line)) return false;
    } while (line != wanted);
  }
  return true;
}

// The count includes the descriptor that opendir holds while listing. It is there in each call, so
// differences between two calls are still right.
size_t open_descriptors() { return entries_of("/proc/self/fd").size(); }

// Every clip decoded as one utterance.
std::vector<std::vector<recognised_word>> decode_clips(velmora::pocketsphinx::decoder* d) {
  std::vector<std::vector<recognised_word>> out;
  for (const librivox_clip& clip : librivox_clips()) {
    const std::vector<float> samples = read_samples(clip.path);
    const std::vector<int16_t> pcm =
        velmora::pocketsphinx::to_pcm16(samples.data(), samples.size());
    std::vector<recognised_word> words;
    // The check is not fatal, so a clip that fails still adds its entry and the indexes of two
    // runs stay in step.
    EXPECT_TRUE(velmora::pocketsphinx::decode_utterance(
        d, pcm.data(), pcm.size(), velmora::pocketsphinx::search_width{}, nullptr, &words))
        << clip.id;
    out.push_back(words);
  }
  return out;
}

TEST(ModelLoad, CutDictionaryGivesTheSameWordsTimesAndPosteriors) {
  const model_files whole = shipped_manifest();
  dictionary_cut cut;
  std::string error;
  ASSERT_TRUE(cut_dictionary(whole.dictionary, whole.language_model, &cut, &error)) << error;
  // cmudict-en-us holds far more words than the language model of the same package.
  EXPECT_GT(cut.kept, cut.total / 2);
  EXPECT_LT(cut.kept, cut.total * 2 / 3);
  EXPECT_TRUE(lines_in_order(cut.text, read_file(whole.dictionary)))
      << "lines are kept as they are, in their order";

  // Must outlive the creation of the decoder that reads it, because the file goes away with its
  // owner and the manifest only holds its path.
  private_file file;
  ASSERT_TRUE(write_private_file(cut.text, private_file_kind::any, &file, &error)) << error;
  model_files cut_manifest = whole;
  cut_manifest.dictionary = file.path;
  decoder_ptr with_whole = create_decoder(whole, velmora::pocketsphinx::decoder_setup{}, &error);
  ASSERT_TRUE(with_whole) << error;
  decoder_ptr with_cut =
      create_decoder(cut_manifest, velmora::pocketsphinx::decoder_setup{}, &error);
  ASSERT_TRUE(with_cut) << error;

  // Side by side: the decoders share nothing.
  std::vector<std::vector<recognised_word>> expected;
  // Only this thread writes expected, and the test reads it only after the join, so no lock is
  // needed.
  std::thread whole_run([&] { expected = decode_clips(with_whole.get()); });
  const auto got = decode_clips(with_cut.get());
  whole_run.join();
  ASSERT_EQ(expected.size(), got.size());
  // Guards against a comparison that passes because there was little or nothing to compare.
  ASSERT_GE(got.size(), 5u);
  for (size_t c = 0; c < got.size(); ++c) {
    ASSERT_EQ(expected[c].size(), got[c].size()) << "clip " << c;
    EXPECT_GT(got[c].size(), 5u);
    for (size_t w = 0; w < got[c].size(); ++w) {
      EXPECT_EQ(expected[c][w].word, got[c][w].word) << "clip " << c << " word " << w;
      EXPECT_EQ(expected[c][w].t0, got[c][w].t0) << "clip " << c << " word " << w;
      EXPECT_EQ(expected[c][w].t1, got[c][w].t1) << "clip " << c << " word " << w;
      EXPECT_EQ(expected[c][w].log_posterior, got[c][w].log_posterior)
          << "clip " << c << " word " << w;
    }
  }
}

TEST(ModelLoad, DecodersAskedForExistAfterLoadAndRunsGrowThePool) {
  struct load_case {
    int32_t n_decoders;
    size_t after_load;
  };
  // A negative count still gives one decoder, while 2 is taken as it is.
  const load_case cases[] = {{-3, 1}, {2, 2}};
  for (const load_case& c : cases) {
    velmora_context_params params = velmora_context_default_params();
    params.n_decoders = c.n_decoders;
    std::string error;
    std::unique_ptr<engine_context> ctx(load_engine_context(shipped_model_path(), params, &error));
    ASSERT_TRUE(ctx) << error;
    EXPECT_EQ(c.after_load, ctx->pool.decoders.size()) << "n_decoders " << c.n_decoders;
    EXPECT_NE(shipped_manifest().dictionary,
              velmora::pocketsphinx::data_of(*ctx->model)->files.dictionary)
        << "the decoders load the cut dictionary";
    if (c.n_decoders != 2) continue;
    // A run with as many threads uses them; one with more makes the missing ones (one per
    // piece at most: the short join has three). The answers stay those of other counts.
    velmora_context handle;
    // The handle only borrows the context: ctx keeps ownership and, declared earlier, is destroyed
    // after the handle.
    handle.rep = ctx.get();
    std::vector<segment_snapshot> two, four;
    ASSERT_EQ(0, transcribe(&handle, params_with_threads(2), short_joined(), &two));
    EXPECT_EQ(2u, ctx->pool.decoders.size());
    ASSERT_EQ(0, transcribe(&handle, params_with_threads(4), short_joined(), &four));
    // Four threads but three pieces: the pool grows from 2 to 3, not to 4.
    EXPECT_EQ(3u, ctx->pool.decoders.size());
    EXPECT_TRUE(two == short_result());
    EXPECT_TRUE(four == short_result());
  }
}

TEST(ModelLoad, TheContextLeavesNoFileBehind) {
  const std::string tmp = make_temp_dir("velmora-model-load-");
  ASSERT_FALSE(tmp.empty());
  // The value is copied into saved because setenv may invalidate the string that getenv returned.
  // After that the pointer serves only to tell whether the variable was set.
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir != nullptr ? old_tmpdir : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  const size_t descriptors_before = open_descriptors();
  velmora_context* ctx = velmora_init_from_file_with_params(shipped_model_path().c_str(),
                                                            velmora_context_default_params());
  ASSERT_NE(nullptr, ctx);
  EXPECT_EQ(descriptors_before + 1, open_descriptors()) << "the anonymous dictionary file";
  EXPECT_TRUE(entries_of(tmp).empty()) << "nothing on disk while the context lives";
  velmora_free(ctx);
  EXPECT_EQ(descriptors_before, open_descriptors());
  EXPECT_TRUE(entries_of(tmp).empty());
  // An unset variable has to be removed again; setting it to an empty string would not restore the
  // former state.
  if (old_tmpdir != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  remove_tree(tmp);
}

TEST(ModelLoad, PrivateFilesHoldTheTextAndGoWithTheirOwner) {
  const std::string tmp = make_temp_dir("velmora-private-file-");
  ASSERT_FALSE(tmp.empty());
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir != nullptr ? old_tmpdir : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  const std::string text = "hello HH AH L OW\nworld W ER L D\n";
  const size_t descriptors_before = open_descriptors();
  for (const private_file_kind kind : {private_file_kind::any, private_file_kind::temporary}) {
    const bool on_disk = kind == private_file_kind::temporary;
    std::string error;
    // Declared outside the block so that it outlives file. The destructor of the moved-from object
    // then runs while moved_to owns the content, and must not release it.
    private_file moved_to;
    {
      private_file file;
      ASSERT_TRUE(write_private_file(text, kind, &file, &error)) << error;
      EXPECT_EQ(text, read_file(file.path));
      EXPECT_EQ(text, read_file(file.path)) << "every reader starts at the beginning";
      EXPECT_EQ(on_disk ? 1u : 0u, entries_of(tmp).size());
      if (on_disk) {
        struct stat st;
        ASSERT_EQ(0, stat(file.path.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777u);
        EXPECT_EQ(tmp, file.path.substr(0, tmp.size()));
      }
      moved_to = std::move(file);
      EXPECT_TRUE(file.path.empty());
    }
    EXPECT_EQ(text, read_file(moved_to.path)) << "the moved-from file gave nothing up";
    const std::string path = moved_to.path;
    // Assigning an empty object releases the file that was held. The path is copied beforehand,
    // since the assignment replaces it too.
    moved_to = private_file();
    EXPECT_FALSE(path_exists(path));
    EXPECT_TRUE(entries_of(tmp).empty());
    EXPECT_EQ(descriptors_before, open_descriptors());
  }
  if (old_tmpdir != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  remove_tree(tmp);
}

}  // namespace
