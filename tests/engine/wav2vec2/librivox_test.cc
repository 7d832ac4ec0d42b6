// facebook/wav2vec2-base-960h on real speech: the LibriVox recordings of pocketsphinx-testdata,
// each clip one window, against their transcripts; and their join, cut at its pauses by the
// engine's speech detection, decoded one window at a time on one thread and four windows side
// by side on four: the same words, frames and probabilities. Each with greedy decoding and
// with the beam search over Debian's en-us 3-gram, which the four decoders share.
#include "tests/support/librivox.h"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/wav2vec2/decoder.h"
#include "engine/wav2vec2/forward.h"
#include "tests/support/forward_test_support.h"
#include "tests/support/wav_images.h"

using namespace velmora::wav2vec2;

namespace {

std::vector<std::string> words_of(const std::vector<ctc_word>& words) {
  std::vector<std::string> texts;
  for (const ctc_word& w : words) texts.push_back(w.text);
  return texts;
}

// At most this share of the reference words wrong (substituted, deleted or inserted). The
// model card's greedy error rate is 3.4 % on LibriSpeech's clean test set.
constexpr double kMaxWordErrorRate = 0.06;

struct decoding_case {
  const char* name;
  word_decoding decoding;
};

// Greedy decoding, and the beam search with its defaults over pocketsphinx-en-us's 3-gram.
std::vector<decoding_case> decodings() {
  std::string error;
  word_decoding beam;
  beam.method = ctc_decoding::beam_search;
  beam.word_model = load_word_lm("/usr/share/pocketsphinx/model/en-us/en-us.lm.bin", &error);
  EXPECT_TRUE(beam.word_model) << error << " (pocketsphinx-en-us: scripts/install-deps)";
  return {{"greedy", word_decoding()}, {"beam search", beam}};
}

TEST(LibriVox, ClipsAreTranscribedWithFewWordsWrong) {
  const auto model = base_model();
  ASSERT_TRUE(model);
  const std::vector<librivox_clip> clips = librivox_clips();
  ASSERT_EQ(clips.size(), 5u) << "pocketsphinx-testdata's LibriVox clips";
  std::vector<std::vector<float>> windows;
  for (const librivox_clip& clip : clips) windows.push_back(read_clip(clip.path));
  for (const decoding_case& d : decodings()) {
    SCOPED_TRACE(d.name);
    const auto words = transcribe_windows(model, windows, 1, d.decoding);
    size_t errors = 0, reference_words = 0;
    for (size_t i = 0; i < clips.size(); ++i) {
      const std::vector<std::string> reference = ::words_of(clips[i].transcript);
      const size_t e = word_errors(reference, words_of(words[i]));
      errors += e;
      reference_words += reference.size();
      // Times lie inside the clip and run forward; probabilities are probabilities.
      const int frames = output_frames(model->config, windows[i].size());
      int previous_end = -1;
      for (const ctc_word& w : words[i]) {
        EXPECT_GT(w.first_frame, previous_end) << w.text;
        EXPECT_LE(w.first_frame, w.last_frame) << w.text;
        EXPECT_LT(w.last_frame, frames) << w.text;
        EXPECT_GT(w.probability, 0.0f) << w.text;
        EXPECT_LE(w.probability, 1.0f) << w.text;
        previous_end = w.last_frame;
      }
      std::cout << d.name << ", " << clips[i].id << ": " << e << " of " << reference.size()
                << " words wrong: \"" << words_text(words[i]) << "\"\n";
    }
    EXPECT_LE(static_cast<double>(errors) / reference_words, kMaxWordErrorRate)
        << errors << " of " << reference_words << " words wrong";
  }
}

TEST(LibriVox, TheJoinGivesTheSameWordsOnOneThreadAndOnFour) {
  const auto model = base_model();
  ASSERT_TRUE(model);
  std::vector<int16_t> pcm;
  int channels = 0;
  ASSERT_TRUE(pcm16_samples_of(librivox_join(60), pcm, channels));
  const std::vector<std::vector<float>> windows = windows_at_pauses(pcm);
  ASSERT_GE(windows.size(), 8u) << "the join's sentences, cut at their pauses";
  for (const decoding_case& d : decodings()) {
    SCOPED_TRACE(d.name);
    const auto one = transcribe_windows(model, windows, 1, d.decoding);
    const auto four = transcribe_windows(model, windows, 4, d.decoding);
    std::vector<std::string> joined;
    for (size_t i = 0; i < windows.size(); ++i) {
      ASSERT_EQ(one[i].size(), four[i].size()) << "window " << i;
      for (size_t j = 0; j < one[i].size(); ++j) {
        EXPECT_EQ(one[i][j].text, four[i][j].text);
        EXPECT_EQ(one[i][j].first_frame, four[i][j].first_frame);
        EXPECT_EQ(one[i][j].last_frame, four[i][j].last_frame);
        EXPECT_EQ(one[i][j].probability, four[i][j].probability);
      }
      for (const ctc_word& w : one[i]) joined.push_back(w.text);
    }
    // The join is whole rounds of the clips, each followed by 0.8 s of silence.
    size_t round = 0;
    for (const librivox_clip& clip : librivox_clips())
      round += read_pcm16_samples(clip.path).size() + 16000 * 8 / 10;
    ASSERT_EQ(pcm.size() % round, 0u);
    std::vector<std::string> reference;
    for (size_t r = 0; r < pcm.size() / round; ++r)
      for (const librivox_clip& clip : librivox_clips())
        for (const std::string& w : ::words_of(clip.transcript)) reference.push_back(w);
    const size_t errors = word_errors(reference, joined);
    std::cout << d.name << ", the join: " << windows.size() << " windows, " << errors << " of "
              << reference.size() << " words wrong\n";
    EXPECT_LE(static_cast<double>(errors) / reference.size(), kMaxWordErrorRate)
        << errors << " of " << reference.size() << " words wrong";
  }
}

}  // namespace
