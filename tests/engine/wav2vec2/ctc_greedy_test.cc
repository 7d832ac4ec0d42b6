// Greedy CTC decoding over made-up logits: runs collapsed, blanks and special tokens dropped,
// the delimiter between words, each word's frames and its letters' geometric mean posterior.
#include "engine/wav2vec2/ctc_greedy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace velmora::wav2vec2;

namespace {

// base-960h's special tokens and delimiter, and a few letters.
model_config small_vocabulary() {
  model_config c;
  c.vocabulary = {"<pad>", "<s>", "</s>", "<unk>", "|", "E", "T", "A", "L", "'"};
  c.vocab_size = static_cast<int>(c.vocabulary.size());
  c.dropped = {true, true, true, true, false, false, false, false, false, false};
  c.blank_id = c.pad_token_id = 0;
  c.word_delimiter_id = 4;
  return c;
}

// One character per frame: '_' the blank, '|' the delimiter, '?' <unk>, or a letter of the
// vocabulary. The frame's winner has logit `margin` (default 5), every other token 0.
std::vector<float> logits_of(const model_config& c, const std::string& frames,
                             const std::vector<float>& margins = {}) {
  std::vector<float> logits(frames.size() * c.vocab_size, 0.0f);
  for (size_t t = 0; t < frames.size(); ++t) {
    std::string token(1, frames[t]);
    if (frames[t] == '_') token = "<pad>";
    if (frames[t] == '?') token = "<unk>";
    int id = -1;
    for (int i = 0; i < c.vocab_size; ++i)
      if (c.vocabulary[i] == token) id = i;
    EXPECT_GE(id, 0) << token;
    logits[t * c.vocab_size + id] = t < margins.size() ? margins[t] : 5.0f;
  }
  return logits;
}

// The softmax posterior of a winner with this margin over the other nine tokens at 0.
double posterior(double margin) { return std::exp(margin) / (std::exp(margin) + 9); }

struct greedy_case {
  std::string frames;
  std::vector<std::string> words;
  std::vector<std::pair<int, int>> spans;  // first and last frame of each word
};

TEST(GreedyCtc, CollapsesRunsDropsBlanksAndSplitsAtTheDelimiter) {
  const model_config c = small_vocabulary();
  const greedy_case cases[] = {
      {"", {}, {}},
      {"____", {}, {}},
      {"|||", {}, {}},
      {"_TT_E_A__", {"tea"}, {{1, 6}}},
      {"L_L", {"ll"}, {{0, 2}}},  // a blank between two runs of a letter keeps both
      {"LLL", {"l"}, {{0, 2}}},   // one run is one letter, its last frame the run's last
      {"|A||T|", {"a", "t"}, {{1, 1}, {4, 4}}},
      {"A?T", {"at"}, {{0, 2}}},  // <unk> is not text, and does not split the word
      {"_E'T_|_TEA", {"e't", "tea"}, {{1, 3}, {7, 9}}},
      {"AA_|_|__LE", {"a", "le"}, {{0, 1}, {8, 9}}},
  };
  for (const greedy_case& k : cases) {
    SCOPED_TRACE("frames \"" + k.frames + "\"");
    const std::vector<float> logits = logits_of(c, k.frames);
    const std::vector<ctc_word> words =
        greedy_ctc_words(logits.data(), static_cast<int>(k.frames.size()), c);
    ASSERT_EQ(words.size(), k.words.size());
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, k.words[i]);
      EXPECT_EQ(words[i].first_frame, k.spans[i].first);
      EXPECT_EQ(words[i].last_frame, k.spans[i].second);
      EXPECT_NEAR(words[i].probability, posterior(5), 1e-6);
    }
  }
}

TEST(GreedyCtc, AWordsProbabilityIsTheGeometricMeanOfItsLettersBestFrames) {
  const model_config c = small_vocabulary();
  // A over two frames (margins 2 and 4: the run's best is 4), a blank, T at margin 1, then a
  // second word whose one letter is uncertain.
  const std::vector<float> logits = logits_of(c, "AA_T|E", {2, 4, 5, 1, 5, 0.5f});
  const std::vector<ctc_word> words = greedy_ctc_words(logits.data(), 6, c);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words_text(words), "at e");
  EXPECT_NEAR(words[0].probability, std::sqrt(posterior(4) * posterior(1)), 1e-6);
  EXPECT_NEAR(words[1].probability, posterior(0.5), 1e-6);
  EXPECT_LT(words[1].probability, words[0].probability);
}

}  // namespace
