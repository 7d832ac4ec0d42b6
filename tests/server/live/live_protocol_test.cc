// The text messages of a live session: what a client's message asks for, and the JSON of what
// the server answers.
#include "server/live/live_protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace {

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
      {R"({"reset" : 1})", live_text_kind::reset, false, false, 0},
      // The end wins over a reset in one message: nothing follows it anyway.
      {R"({"reset": 1, "eof": 1})", live_text_kind::eof, false, false, 0},
      {R"({"config": 16000})", live_text_kind::unknown, false, false, 0},
      {R"({"foo": 1})", live_text_kind::unknown, false, false, 0},
      {"[1, 2]", live_text_kind::unknown, false, false, 0},
      {"hello", live_text_kind::unknown, false, false, 0},
      {"", live_text_kind::unknown, false, false, 0},
  };
  for (const auto& c : cases) {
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
  // An utterance without words, as other servers answer it: clients test for the word list.
  EXPECT_EQ(result_message({}, ""), R"({"text":""})");
  const std::vector<live_word> words = {{"he", 0.98765, 0.2149, 0.33}, {"was", 1.0, 0.33, 0.5501}};
  EXPECT_EQ(result_message(words, "he was"),
            R"({"result":[{"conf":0.988,"end":0.33,"start":0.215,"word":"he"},)"
            R"({"conf":1.0,"end":0.55,"start":0.33,"word":"was"}],"text":"he was"})");
  // Whatever a word holds, the answer stays valid JSON.
  const std::string odd = result_message({{"caf\xc3", 0.5, 0, 1}}, "caf\xc3");
  EXPECT_FALSE(nlohmann::json::parse(odd, nullptr, false).is_discarded()) << odd;
}

// A RIFF/WAVE header of PCM as a file writes it: "fmt " (16 bytes, or 40 in the extensible
// form), the chunks given, then "data" with its size field.
std::string wav_header(int format, int channels, int rate, int bits, const std::string& between,
                       bool extensible = false) {
  auto le = [](uint32_t value, int width) {
    std::string bytes;
    for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
    return bytes;
  };
  std::string fmt = le(extensible ? 0xFFFE : format, 2) + le(channels, 2) + le(rate, 4) +
                    le(rate * channels * bits / 8, 4) + le(channels * bits / 8, 2) + le(bits, 2);
  if (extensible) {
    fmt += le(22, 2) + le(bits, 2) + le(4, 4) + le(format, 2) +
           std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14);
  }
  const std::string chunks = "fmt " + le(fmt.size(), 4) + fmt + between + "data" + le(0, 4);
  return "RIFF" + le(0xFFFFFFFF, 4) + "WAVE" + chunks;
}

TEST(LiveProtocol, AWavHeaderBeforeTheSamplesNamesTheirRate) {
  const std::string plain = wav_header(1, 1, 8000, 16, "");
  // A LIST chunk of odd size, with its pad byte, before the data.
  const std::string listed = wav_header(1, 1, 44100, 16, std::string("LIST\x03\0\0\0abc\0", 12));
  const std::string extensible = wav_header(1, 1, 22050, 16, "", true);
  const struct {
    const char* name;
    std::string start;
    live_wav_status status;
    double rate;
    size_t data_offset;
  } cases[] = {
      {"a plain header and samples", plain + "\x01\x02", live_wav_status::pcm, 8000, 44},
      {"a LIST chunk before the data", listed, live_wav_status::pcm, 44100, 56},
      {"the extensible form", extensible, live_wav_status::pcm, 22050, 68},
      {"samples, no header", std::string("\x10\x00\x20\x00", 4), live_wav_status::not_wav, 0, 0},
      {"RIFF of another kind", std::string("RIFF\x04\0\0\0AVI LIST", 16), live_wav_status::not_wav,
       0, 0},
      {"the first bytes of RIFF", "RI", live_wav_status::incomplete, 0, 0},
      {"a header cut in its format chunk", plain.substr(0, 30), live_wav_status::incomplete, 0, 0},
      {"a header before its data chunk", plain.substr(0, 36), live_wav_status::incomplete, 0, 0},
      {"stereo", wav_header(1, 2, 16000, 16, ""), live_wav_status::unsupported, 0, 0},
      {"8-bit samples", wav_header(1, 1, 16000, 8, ""), live_wav_status::unsupported, 0, 0},
      {"float samples", wav_header(3, 1, 16000, 32, ""), live_wav_status::unsupported, 0, 0},
      {"a-law", wav_header(6, 1, 8000, 8, ""), live_wav_status::unsupported, 0, 0},
      {"a rate of 96 kHz", wav_header(1, 1, 96000, 16, ""), live_wav_status::unsupported, 0, 0},
      {"data before any format", std::string("RIFF\0\0\0\0WAVEdata\0\0\0\0", 20),
       live_wav_status::unsupported, 0, 0},
      {"no data chunk in 64 KiB",
       wav_header(1, 1, 16000, 16, "").substr(0, 36) + "JUNK" + std::string("\xf8\xff\0\0", 4) +
           std::string(65528, '\0') + "rest",
       live_wav_status::unsupported, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const live_wav_header got = read_live_wav_header(c.start);
    EXPECT_EQ(static_cast<int>(got.status), static_cast<int>(c.status));
    EXPECT_EQ(got.problem.empty(), c.status != live_wav_status::unsupported) << got.problem;
    if (c.status != live_wav_status::pcm) continue;
    EXPECT_DOUBLE_EQ(got.sample_rate, c.rate);
    EXPECT_EQ(got.data_offset, c.data_offset);
  }
}

}  // namespace
