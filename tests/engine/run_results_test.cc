// Recognised words to segments and tokens.
#include "engine/run_results.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/pocketsphinx/model.h"

namespace {

// Turns hand-made recogniser output into segments, with no model or audio involved. The dictionary
// gives nine words the ids 0 to 8, puts eot at 9 and numbers the special words from there.
// decoded_words looks up the ids, build_segments applies the segment_rules, and the tests read off
// texts, times and token data. The last test stands apart: it covers spelled_word_id, which needs
// no dictionary.
velmora::pocketsphinx::word_ids small_dictionary() {
  velmora::pocketsphinx::word_ids ids;
  const char* words[] = {"he", "was", "not", "an", "ill", "disposed", "young", "man", "read"};
  // The size is read before the word goes in, so "he" gets 0 and "read" gets 8, ids the tests rely
  // on.
  for (const char* w : words) ids.words.emplace(w, static_cast<int32_t>(ids.words.size()));
  ids.eot = static_cast<int32_t>(ids.words.size());
  ids.specials = {"<s>", "</s>", "<sil>", "[NOISE]"};
  return ids;
}

// Thirteen words of 10 units each, end to end from 0 to 130, with log probability -0.5. Four are
// special, which leaves nine for the text.
std::vector<velmora::pocketsphinx::recognised_word> sentence() {
  std::vector<velmora::pocketsphinx::recognised_word> words;
  int64_t t = 0;
  for (const char* w : {"<s>", "he", "was", "not", "<sil>", "an", "ill", "disposed", "[NOISE]",
                        "young", "read(2)", "man", "</s>"}) {
    words.push_back({w, t, t + 10, -0.5});
    t += 10;
  }
  return words;
}

TEST(RunResults, WordsBecomeOneSegmentWithSpecialTokens) {
  const velmora::pocketsphinx::word_ids ids = small_dictionary();
  velmora::segment_rules rules;
  // Shifts every time by 200: the sentence covers 200 to 330, and "he", at 10 to 20, becomes 210
  // to 220.
  rules.frame_offset = 200;
  const std::vector<velmora::run_segment> segments =
      velmora::build_segments(velmora::pocketsphinx::decoded_words(sentence(), ids), rules);
  ASSERT_EQ(1u, segments.size());
  const velmora::run_segment& s = segments[0];
  EXPECT_EQ(" he was not an ill disposed young read man", s.text);
  EXPECT_EQ(200, s.t0);
  EXPECT_EQ(330, s.t1);
  // Special words give tokens but no text, hence 13 tokens for nine words.
  ASSERT_EQ(13u, s.tokens.size());
  EXPECT_EQ("<s>", s.tokens[0].text);
  EXPECT_EQ(ids.eot, s.tokens[0].id);
  // A special word's id is eot plus its place in specials: the silence stands at 2 and the noise
  // at 3, giving 11 and 12.
  EXPECT_EQ(ids.eot + 2, s.tokens[4].id);
  EXPECT_EQ(ids.eot + 3, s.tokens[8].id);
  EXPECT_EQ(" read", s.tokens[10].text);
  EXPECT_EQ(8, s.tokens[10].id) << "a variant has the id of its word";
  EXPECT_EQ(0, s.tokens[1].id);
  EXPECT_FLOAT_EQ(std::exp(-0.5f), s.tokens[1].probability);
  EXPECT_FLOAT_EQ(-0.5f, s.tokens[1].logprob);
  EXPECT_EQ(210, s.tokens[1].t0);
  EXPECT_EQ(220, s.tokens[1].t1);
  // Without rules.dtw this time stays at -1.
  EXPECT_EQ(-1, s.tokens[1].t_dtw);
}

TEST(RunResults, MaximumLengthCutsAtWordBoundaries) {
  const velmora::pocketsphinx::word_ids ids = small_dictionary();
  // A limit of 0 means none. With 12, " he was not" has 11 characters and " an" would make 14, so
  // a new segment starts there. With 1 each word exceeds the limit and still stays whole.
  struct {
    int max_length;
    std::vector<std::string> texts;
  } cases[] = {
      {0, {" he was not an ill disposed young read man"}},
      {100, {" he was not an ill disposed young read man"}},
      {12, {" he was not", " an ill", " disposed", " young read", " man"}},
      {1, {" he", " was", " not", " an", " ill", " disposed", " young", " read", " man"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_length);
    velmora::segment_rules rules;
    rules.max_length = c.max_length;
    const std::vector<velmora::run_segment> segments =
        velmora::build_segments(velmora::pocketsphinx::decoded_words(sentence(), ids), rules);
    std::vector<std::string> texts;
    size_t tokens = 0;
    int64_t previous_end = 0;
    for (const velmora::run_segment& s : segments) {
      texts.push_back(s.text);
      tokens += s.tokens.size();
      // Segments may touch but not overlap.
      EXPECT_LE(previous_end, s.t0);
      previous_end = s.t1;
    }
    EXPECT_EQ(c.texts, texts);
    EXPECT_EQ(13u, tokens) << "every token lands in exactly one segment";
  }
}

TEST(RunResults, EdgeWordsAndTimes) {
  const velmora::pocketsphinx::word_ids ids = small_dictionary();
  velmora::segment_rules rules;
  rules.end_limit = 25;
  rules.dtw = true;
  const std::vector<velmora::pocketsphinx::recognised_word> words = {
      {"<s>", 0, 5, 0.0}, {"[NOISE]", 5, 15, -1.0}, {"</s>", 15, 20, 0.0}};
  EXPECT_TRUE(
      velmora::build_segments(velmora::pocketsphinx::decoded_words(words, ids), rules).empty())
      << "no words, no segment";
  // Each entry has an oddity: a word unknown to the dictionary with a tiny probability, an
  // unlisted noise, and a word with a log probability above 0 that ends past the limit of 25.
  const std::vector<velmora::pocketsphinx::recognised_word> odd = {
      {"zebra", 0, 10, -1000.0}, {"++laugh++", 10, 20, 0.0}, {"man", 20, 40, 0.3}};
  const std::vector<velmora::run_segment> segments =
      velmora::build_segments(velmora::pocketsphinx::decoded_words(odd, ids), rules);
  ASSERT_EQ(1u, segments.size());
  const velmora::run_segment& s = segments[0];
  EXPECT_EQ(" man", s.text) << "a word outside the dictionary is special";
  EXPECT_GE(s.tokens[0].id, ids.eot);
  EXPECT_GE(s.tokens[1].id, ids.eot);
  // exp(-1000) underflows to 0, so the probability needs a floor to stay positive.
  EXPECT_GT(s.tokens[0].probability, 0.0f);
  EXPECT_EQ(1.0f, s.tokens[2].probability) << "posteriors above 1 are clamped";
  EXPECT_EQ(25, s.tokens[2].t1) << "no time past the end of the audio";
  EXPECT_EQ(20, s.tokens[2].t_dtw);
}

TEST(RunResults, SpelledWordsHaveStableIdsBelowTheirEot) {
  // A recogniser without a word list names words by a hash of their text (velmora_token).
  const std::vector<std::string> words = {"he",   "was",      "not",   "an",
                                          "ill",  "disposed", "young", "man",
                                          "read", "reed",     "",      "\xc3\xa9t\xc3\xa9"};
  std::vector<int32_t> ids;
  for (const std::string& w : words) {
    const int32_t id = velmora::spelled_word_id(w);
    EXPECT_GE(id, 0) << w;
    EXPECT_LT(id, velmora::kSpelledEot) << w;
    // The copy has its own storage, so the id must come from the characters and not from their
    // address.
    EXPECT_EQ(id, velmora::spelled_word_id(std::string(w))) << "the same text, the same id";
    // ids fills in the order of words, so ids[k] belongs to words[k]. A hash cannot promise
    // distinct ids for all texts; this holds it to these twelve, the empty one and a non-ASCII one
    // included.
    for (size_t k = 0; k < ids.size(); ++k) EXPECT_NE(ids[k], id) << words[k] << " and " << w;
    ids.push_back(id);
  }
}

}  // namespace
