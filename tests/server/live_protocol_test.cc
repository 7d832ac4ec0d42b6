// The text messages of a live session: what a client's message asks for, and the JSON of what
// the server answers.
#include "server/live_protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

// A rate that was sent and a rate that can be used are reported separately. 8000 and 48000 are
// accepted, while 7999 is present but not valid. A rate sent as a string counts as present, not
// valid, with the value 0. When a message holds both eof and config, eof wins.
TEST(LiveProtocol, ClientTextMessages) {
  const struct {
    const char* text;
    live_text_kind kind;
    bool has_rate;
    bool rate_valid;
    double rate;
  } cases[] = {
      {R"({"config": {"sample_rate": 8000}})", live_text_kind::config, true, true, 8000},
      {R"({"config": {"sample_rate": 44100.0, "words": 1}})", live_text_kind::config, true, true,
       44100},
      {R"({"config": {"sample_rate": 48000}})", live_text_kind::config, true, true, 48000},
      {R"({"config": {"phrase_list": ["one"]}})", live_text_kind::config, false, false, 0},
      {R"({"config": {"sample_rate": 0}})", live_text_kind::config, true, false, 0},
      {R"({"config": {"sample_rate": 1e9}})", live_text_kind::config, true, false, 1e9},
      {R"({"config": {"sample_rate": 7999}})", live_text_kind::config, true, false, 7999},
      {R"({"config": {"sample_rate": "16000"}})", live_text_kind::config, true, false, 0},
      {R"({"eof" : 1})", live_text_kind::eof, false, false, 0},
      {R"({"eof": 1, "config": {}})", live_text_kind::eof, false, false, 0},
      {R"({"config": 16000})", live_text_kind::unknown, false, false, 0},
      {R"({"foo": 1})", live_text_kind::unknown, false, false, 0},
      {"[1, 2]", live_text_kind::unknown, false, false, 0},
      {"hello", live_text_kind::unknown, false, false, 0},
      {"", live_text_kind::unknown, false, false, 0},
  };
  for (const auto& c : cases) {
    // Text that is not JSON, even an empty message, must come back as unknown and not as an
    // exception.
    const live_text got = read_live_text(c.text);
    EXPECT_EQ(got.kind, c.kind) << c.text;
    EXPECT_EQ(got.has_sample_rate, c.has_rate) << c.text;
    EXPECT_EQ(got.sample_rate_valid, c.rate_valid) << c.text;
    EXPECT_DOUBLE_EQ(got.sample_rate, c.rate) << c.text;
  }
}

// A config whose ignored keys nest deeper than live_max_text_depth is not parsed, however valid
// its JSON: the nesting is counted before the parser builds a tree of it. Brackets inside
// strings do not count.
TEST(LiveProtocol, TextsNestedTooDeepAreNotParsed) {
  const auto config_with = [](const std::string& ignored) {
    return R"({"config": {"sample_rate": 16000, "x": )" + ignored + "}}";
  };
  const auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
  };
  const struct {
    std::string text;
    live_text_kind kind;
  } cases[] = {
      // The object and the config hold two levels; six more fit.
      {config_with(nested(live_max_text_depth - 2)), live_text_kind::config},
      {config_with(nested(live_max_text_depth - 1)), live_text_kind::unknown},
      {config_with(nested(1000)), live_text_kind::unknown},
      {config_with(R"("[[[[[[[[[[[[[[[[[[[[[[\"[[[[[[[[[[")"), live_text_kind::config},
      {std::string(live_max_text_bytes, '['), live_text_kind::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_live_text(c.text).kind, c.kind) << c.text;
  }
}

TEST(LiveProtocol, AnswersAreTheJsonThatClientsRead) {
  EXPECT_EQ(partial_message("he was"), R"({"partial":"he was"})");
  EXPECT_EQ(partial_message(""), R"({"partial":""})");
  EXPECT_EQ(result_message({}, ""), R"({"result":[],"text":""})");
  const std::vector<live_word> words = {{"he", 0.98765, 0.2149, 0.33}, {"was", 1.0, 0.33, 0.5501}};
  EXPECT_EQ(result_message(words, "he was"),
            R"({"result":[{"conf":0.988,"end":0.33,"start":0.215,"word":"he"},)"
            R"({"conf":1.0,"end":0.55,"start":0.33,"word":"was"}],"text":"he was"})");
  // Whatever a word holds, the answer stays valid JSON.
  const std::string odd = result_message({{"caf\xc3", 0.5, 0, 1}}, "caf\xc3");
  // The byte c3 begins a two-byte UTF-8 character that is cut off here. With false as its last
  // argument the parser marks bad input as discarded and does not throw, so the check can print
  // the text.
  EXPECT_FALSE(nlohmann::json::parse(odd, nullptr, false).is_discarded()) << odd;
}

}  // namespace
