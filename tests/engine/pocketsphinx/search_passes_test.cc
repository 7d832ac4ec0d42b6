// Decoders made with the recogniser's later passes switched off or retuned: every combination
// still gives the words of real speech, from whole utterances as decode_utterance feeds them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/model_manifest.h"
#include "engine/pocketsphinx/decoder.h"
#include "engine/pocketsphinx/samples.h"
#include "engine/pocketsphinx/word_ids.h"
#include "tests/support/engine_test_support.h"

namespace {

// Builds a decoder from the shipped model's manifest for each combination of passes, runs two
// clips through it one after the other, and compares the recognised words with the transcripts.
// Samples go from float to 16-bit PCM before decode_utterance, and the words that come back are
// filtered and joined into one text for word_errors. Errors are pooled over both clips of a
// combination, so a poor result on one can be made up by the other.
TEST(SearchPasses, EveryCombinationOfPassesGivesTheWordsOfTheClips) {
  velmora::model_manifest manifest;
  std::string error;
  ASSERT_TRUE(velmora::read_model_manifest(shipped_model_path(), &manifest, &error)) << error;
  const struct {
    const char* name;
    velmora::pocketsphinx::search_passes passes;
  } cases[] = {
      {"all three passes", {}},
      {"no second pass", {false, 0, true, 0}},
      {"first pass alone", {false, 0, false, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::pocketsphinx::decoder_setup setup;
    setup.passes = c.passes;
    velmora::pocketsphinx::decoder_ptr d = velmora::pocketsphinx::create_decoder(
        velmora::pocketsphinx::files_of(manifest), setup, &error);
    ASSERT_TRUE(d) << error;
    size_t errors = 0, words = 0;
    for (const char* suffix : {"0880", "0930"}) {
      const librivox_clip clip = librivox_clip_named(suffix);
      const std::vector<float> samples = read_samples(clip.path);
      const std::vector<int16_t> pcm =
          velmora::pocketsphinx::to_pcm16(samples.data(), samples.size());
      std::vector<velmora::pocketsphinx::recognised_word> recognised;
      ASSERT_TRUE(velmora::pocketsphinx::decode_utterance(d.get(), pcm.data(), pcm.size(),
                                                          velmora::pocketsphinx::search_width{},
                                                          nullptr, &recognised));
      std::string text;
      for (const velmora::pocketsphinx::recognised_word& w : recognised) {
        // The text is compared with a plain transcript, so special words are left out and
        // base_word is taken of the others; anything kept beyond the spoken words would count as
        // an error.
        if (!velmora::pocketsphinx::is_special_word(w.word)) {
          text += " " + velmora::pocketsphinx::base_word(w.word);
        }
      }
      const std::vector<std::string> reference = words_of(clip.transcript);
      errors += word_errors(reference, words_of(text));
      words += reference.size();
      std::printf("%s, %s:%s\n", c.name, suffix, text.c_str());
    }
    // Today each makes 4 to 6 errors in these 16 words.
    EXPECT_LE(errors, words / 2);
  }
}

}  // namespace
