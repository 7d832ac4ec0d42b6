// The CTC prefix beam search over small posterior matrices whose answer is known: at width 1
// without the word model it is greedy decoding (the same words, frames and probabilities, on
// made-up frames and on the reference logits of a LibriVox clip); wider, it sums a prefix's
// alignments; with Debian's en-us 3-gram it picks the word that the model knows, in its
// context, keeps a word the model lacks, and the word bonus sets how readily words are split.
#include "engine/wav2vec2/ctc_beam_search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/wav2vec2/ctc_greedy.h"

using namespace velmora::wav2vec2;

namespace {

const char kWordModel[] = "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin";

// base-960h's own vocabulary (its fixture folder).
const model_config& base_vocabulary() {
  static const model_config config = [] {
    model_config c;
    std::string error;
    EXPECT_TRUE(
        read_model_config(std::string(VELMORA_WAV2VEC2_FIXTURES) + "/base-960h", &c, &error))
        << error;
    return c;
  }();
  return config;
}

const word_lm* word_model() {
  static const std::shared_ptr<const word_lm> lm = [] {
    std::string error;
    auto loaded = load_word_lm(kWordModel, &error);
    EXPECT_TRUE(loaded) << error << " (pocketsphinx-en-us: scripts/install-deps)";
    return loaded;
  }();
  return lm.get();
}

int token_id(const model_config& c, const std::string& token) {
  for (int i = 0; i < c.vocab_size; ++i)
    if (c.vocabulary[i] == token) return i;
  ADD_FAILURE() << "no token " << token;
  return 0;
}

// Frames as posteriors: each frame a list of "token=probability" (token "_" the blank, the rest
// as vocab.json spells them), the probability left over spread evenly over the other tokens.
// Returned as logits (the log of each posterior), as the search takes them.
std::vector<float> logits_of(const model_config& c,
                             const std::vector<std::map<std::string, double>>& frames) {
  std::vector<float> logits;
  for (const auto& frame : frames) {
    std::vector<double> p(c.vocab_size, 0);
    double given = 0;
    for (const auto& [token, probability] : frame) {
      p[token_id(c, token == "_" ? "<pad>" : token)] = probability;
      given += probability;
    }
    const double rest = (1 - given) / (c.vocab_size - static_cast<int>(frame.size()));
    for (double& v : p) {
      if (v == 0) v = std::max(rest, 1e-9);
      logits.push_back(static_cast<float>(std::log(v)));
    }
  }
  return logits;
}

// One frame per character of `letters` ("_" the blank, "|" the delimiter), the character at
// probability `peak`.
std::vector<std::map<std::string, double>> peaky(const std::string& letters, double peak = 0.9) {
  std::vector<std::map<std::string, double>> frames;
  for (char ch : letters) frames.push_back({{std::string(1, ch), peak}});
  return frames;
}

std::vector<std::map<std::string, double>> operator+(
    std::vector<std::map<std::string, double>> a,
    const std::vector<std::map<std::string, double>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

beam_search_settings greedy_like() {
  beam_search_settings s;
  s.beam_width = 1;
  s.lm_weight = 0;
  s.word_bonus = 0;
  return s;
}

void expect_same_words(const std::vector<ctc_word>& greedy, const std::vector<ctc_word>& beam) {
  ASSERT_EQ(words_text(greedy), words_text(beam));
  ASSERT_EQ(greedy.size(), beam.size());
  for (size_t i = 0; i < greedy.size(); ++i) {
    EXPECT_EQ(greedy[i].first_frame, beam[i].first_frame) << greedy[i].text;
    EXPECT_EQ(greedy[i].last_frame, beam[i].last_frame) << greedy[i].text;
    EXPECT_NEAR(greedy[i].probability, beam[i].probability, 1e-5) << greedy[i].text;
  }
}

TEST(CtcBeamSearch, AtWidthOneWithoutTheWordModelItIsGreedyDecoding) {
  const model_config& c = base_vocabulary();
  const std::vector<std::vector<std::map<std::string, double>>> cases = {
      {},
      peaky("____"),
      peaky("|||"),
      peaky("_TT_E_A__"),
      peaky("L_L"),
      peaky("LLL"),
      peaky("|A||T|"),
      peaky("_E'T_|_TEA"),
      peaky("AA_|_|__LE"),
      // <unk> is not text and does not split a word, as greedy decoding has it.
      peaky("A") + std::vector<std::map<std::string, double>>{{{"<unk>", 0.8}}} + peaky("T"),
      // Uneven peaks: each letter's best frame is its posterior.
      std::vector<std::map<std::string, double>>{{{"H", 0.6}},
                                                 {{"H", 0.95}},
                                                 {{"_", 0.7}},
                                                 {{"E", 0.5}, {"A", 0.3}},
                                                 {{"|", 0.8}},
                                                 {{"W", 0.9}},
                                                 {{"A", 0.55}, {"O", 0.4}},
                                                 {{"S", 0.99}},
                                                 {{"_", 0.9}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const std::vector<float> logits = logits_of(c, cases[i]);
    const int frames = static_cast<int>(cases[i].size());
    expect_same_words(greedy_ctc_words(logits.data(), frames, c),
                      beam_search_ctc_words(logits.data(), frames, c, nullptr, greedy_like()));
  }
}

TEST(CtcBeamSearch, AtWidthOneWithoutTheWordModelItIsGreedyOnAClipsLogits) {
  // The reference logits of LibriVox clip 0880 (make_reference_logits.py wrote them).
  const std::string prefix = std::string(VELMORA_WAV2VEC2_FIXTURES) + "/reference_0880";
  std::ifstream text(prefix + ".txt");
  int frames = 0, vocab = 0;
  text >> frames >> vocab;
  ASSERT_EQ(vocab, base_vocabulary().vocab_size);
  std::vector<float> logits(static_cast<size_t>(frames) * vocab);
  std::ifstream data(prefix + ".f32", std::ios::binary);
  data.read(reinterpret_cast<char*>(logits.data()), logits.size() * sizeof(float));
  ASSERT_TRUE(data);
  const std::vector<ctc_word> greedy = greedy_ctc_words(logits.data(), frames, base_vocabulary());
  ASSERT_EQ(words_text(greedy), "he was not an ill disposed young man");
  expect_same_words(greedy, beam_search_ctc_words(logits.data(), frames, base_vocabulary(), nullptr,
                                                  greedy_like()));
  // With its defaults and the word model, a clear sentence keeps its words and their frames.
  expect_same_words(greedy, beam_search_ctc_words(logits.data(), frames, base_vocabulary(),
                                                  word_model(), beam_search_settings()));
}

struct known_case {
  const char* what;
  std::vector<std::map<std::string, double>> frames;
  int width;
  float lm_weight;
  float word_bonus;
  std::string expected;
};

TEST(CtcBeamSearch, FindsTheAnswerKnownForSmallMatrices) {
  const model_config& c = base_vocabulary();
  // A vowel that the acoustics leave in doubt, A a little ahead of E.
  const std::map<std::string, double> a_or_e = {{"A", 0.48}, {"E", 0.42}};
  // A frame that is as much a word's end as a pause inside it.
  const std::map<std::string, double> maybe_end = {{"|", 0.45}, {"_", 0.45}};
  const std::vector<known_case> cases = {
      {"the best path is two blanks, but the A's three alignments together are likelier",
       {{{"_", 0.6}, {"A", 0.4}}, {{"_", 0.6}, {"A", 0.4}}},
       4,
       0,
       0,
       "a"},
      {"at width 1 the sum is not seen",
       {{{"_", 0.6}, {"A", 0.4}}, {{"_", 0.6}, {"A", 0.4}}},
       1,
       0,
       0,
       ""},
      {"without the word model the likelier letter wins",
       peaky("I|S_E_") + std::vector<std::map<std::string, double>>{a_or_e} + peaky("_|"), 16, 0, 0,
       "i sea"},
      {"the 3-gram prefers 'i see'",
       peaky("I|S_E_") + std::vector<std::map<std::string, double>>{a_or_e} + peaky("_|"), 16, 1.0f,
       0, "i see"},
      {"a word the model lacks is kept when the acoustics are sure of it",
       peaky("HE|SAW|ZORBLAX|_", 0.999), 16, 0.5f, 2.0f, "he saw zorblax"},
      {"a negative word bonus joins a doubtful split",
       peaky("IN") + std::vector<std::map<std::string, double>>{maybe_end} + peaky("TO_"), 16, 0,
       -2.0f, "into"},
      {"a positive one splits it",
       peaky("IN") + std::vector<std::map<std::string, double>>{maybe_end} + peaky("TO_"), 16, 0,
       2.0f, "in to"},
  };
  for (const known_case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::vector<float> logits = logits_of(c, k.frames);
    beam_search_settings s;
    s.beam_width = k.width;
    s.lm_weight = k.lm_weight;
    s.word_bonus = k.word_bonus;
    const std::vector<ctc_word> words =
        beam_search_ctc_words(logits.data(), static_cast<int>(k.frames.size()), c, word_model(), s);
    EXPECT_EQ(words_text(words), k.expected);
    // Frames run forward and lie in the window; probabilities are probabilities.
    int previous_end = -1;
    for (const ctc_word& w : words) {
      EXPECT_GT(w.first_frame, previous_end) << w.text;
      EXPECT_LE(w.first_frame, w.last_frame) << w.text;
      EXPECT_LT(w.last_frame, static_cast<int>(k.frames.size())) << w.text;
      EXPECT_GT(w.probability, 0.0f) << w.text;
      EXPECT_LE(w.probability, 1.0f) << w.text;
      previous_end = w.last_frame;
    }
  }
}

TEST(WordModel, ScoresWordsInTheirContext) {
  const word_lm* lm = word_model();
  ASSERT_NE(lm, nullptr);
  EXPECT_GT(word_lm_size(*lm), 70000u);
  const int i = word_lm_id(*lm, "i"), see = word_lm_id(*lm, "see"), sea = word_lm_id(*lm, "sea");
  ASSERT_GE(i, 0);
  ASSERT_GE(see, 0);
  ASSERT_GE(sea, 0);
  EXPECT_EQ(word_lm_id(*lm, "zorblax"), -1);
  // The prefix tree: "zebr" begins a word without being one, "zebra" is one, no word begins
  // "zebq".
  const int zebr = word_lm_extend(*lm, kWordLmRoot, "zebr");
  ASSERT_GE(zebr, 0);
  EXPECT_EQ(word_lm_word_at(*lm, zebr), -1);
  EXPECT_EQ(word_lm_word_at(*lm, word_lm_extend(*lm, zebr, "a")), word_lm_id(*lm, "zebra"));
  EXPECT_GE(word_lm_id(*lm, "zebra"), 0);
  EXPECT_EQ(word_lm_extend(*lm, word_lm_extend(*lm, kWordLmRoot, "zeb"), "q"), -1);
  EXPECT_EQ(word_lm_extend(*lm, -1, "e"), -1);
  EXPECT_EQ(word_lm_id(*lm, "SEE"), -1) << "the model's words are lower case";
  const int start = word_lm_start(*lm);
  EXPECT_GT(word_lm_log_prob(*lm, see, i, start), word_lm_log_prob(*lm, sea, i, start));
  const double p = word_lm_log_prob(*lm, see, -1, -1);
  EXPECT_LT(p, 0.0);
  EXPECT_GT(p, -30.0);
}

TEST(WordModel, GivesTheSameScoresToFourThreadsAtOnce) {
  // Decoders side by side share one model; sphinxbase keeps its last lookup inside it.
  const word_lm* lm = word_model();
  ASSERT_NE(lm, nullptr);
  struct query {
    int word, previous, before_previous;
    double expected;
  };
  std::vector<query> queries;
  uint32_t state = 1;
  auto next_id = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>((state >> 8) % 3000);  // frequent words, whose trigrams exist
  };
  for (int i = 0; i < 20000; ++i) {
    query q{next_id(), next_id(), next_id(), 0};
    q.expected = word_lm_log_prob(*lm, q.word, q.previous, q.before_previous);
    queries.push_back(q);
  }
  std::atomic<size_t> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 10; ++round)
        for (const query& q : queries)
          if (word_lm_log_prob(*lm, q.word, q.previous, q.before_previous) != q.expected) ++wrong;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0u);
}

TEST(WordModel, AFileThatIsNotAModelIsRefusedWithItsName) {
  std::string error;
  EXPECT_FALSE(
      load_word_lm(std::string(VELMORA_WAV2VEC2_FIXTURES) + "/base-960h/vocab.json", &error));
  EXPECT_NE(error.find("vocab.json"), std::string::npos) << error;
  EXPECT_FALSE(load_word_lm("/nonexistent/en-us.lm.bin", &error));
  EXPECT_NE(error.find("/nonexistent/en-us.lm.bin"), std::string::npos) << error;
}

}  // namespace
