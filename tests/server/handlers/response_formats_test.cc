// The five answer formats against scripted engine results, where bodies can be known byte for
// byte; the end-to-end tests check the same formats with real speech.
#include "server/handlers/response_formats.h"

#include <gtest/gtest.h>

#include "tests/support/scripted_engine.h"

namespace {

// The two members of the HTTP answer that the tests compare.
struct answer {
  std::string body;
  std::string content_type;
};

// Renders whatever script_engine_run was last given, so each test has to script its run before
// calling this. n_samples counts samples at 16000 a second and gives the duration in verbose_json.
// Leaving out channels stands for audio without two separate channels.
answer render(const decode_settings& settings, size_t n_samples,
              const std::vector<std::vector<float>>& channels = {}) {
  http_answer response;
  set_transcription_answer(scripted_context(), settings, n_samples, channels, response);
  return {response.body, response.content_type};
}

decode_settings with_format(const std::string& format) {
  decode_settings settings;
  settings.response_format = format;
  return settings;
}

// Four tokens of which the first is special, as a real segment starts.
scripted_segment hello_world() {
  scripted_segment segment;
  segment.text = " Hello world";
  // Times are in hundredths of a second: 57 is 0.57 s, written 00:00:00,570 in a subtitle.
  segment.t0 = 57;
  segment.t1 = 150;
  // Each token holds its id, text, probability, log probability, start, end and the t_dtw value,
  // as the verbose_json bodies below show.
  segment.tokens = {
      {50001, "<s>", 1.0f, 0.0f, 57, 57, -1},
      {10, " Hello", 0.5f, -0.1f, 57, 100, -1},
      {11, " world", 0.75f, -0.2f, 100, 140, 100},
      {12, "!", 0.25f, -0.3f, 140, 150, 140},
  };
  return segment;
}

}  // namespace

TEST(ResponseFormats, NoSegmentsGiveTheEmptyFormOfEachFormat) {
  // Scripts a run without segments, so that nothing from an earlier test is rendered.
  script_engine_run({});
  const struct {
    const char* format;
    const char* body;
    const char* content_type;
  } cases[] = {
      {"text", "", "text/html; charset=utf-8"},
      {"srt", "", "application/x-subrip"},
      {"vtt", "WEBVTT\n\n", "text/vtt"},
      {"verbose_json",
       R"({"task":"transcribe","language":"english","duration":1.5,"text":"","segments":[]})",
       "application/json"},
      {"json", R"({"text":""})", "application/json"},
      // Format names are matched exactly; anything else is the minimal JSON answer.
      {"JSON", R"({"text":""})", "application/json"},
      {"Verbose_json", R"({"text":""})", "application/json"},
      {"xml", R"({"text":""})", "application/json"},
      {"", R"({"text":""})", "application/json"},
  };
  for (const auto& c : cases) {
    // 24000 samples at 16000 a second make the duration of 1.5 in the verbose_json row.
    const answer got = render(with_format(c.format), 24000);
    EXPECT_EQ(got.body, c.body) << c.format;
    EXPECT_EQ(got.content_type, c.content_type) << c.format;
  }
}

TEST(ResponseFormats, SubtitlesNumberAndTimeEverySegment) {
  scripted_run run;
  // The second segment starts at 360000 hundredths, exactly one hour, and ends 1.23 s later. That
  // exercises the hours field and the padding of the milliseconds, 01:00:01,230.
  run.segments = {hello_world(), {" Again", 360000, 360123, {}, false}};
  script_engine_run(run);
  const struct {
    const char* format;
    int offset_n;
    const char* body;
  } cases[] = {
      {"text", 0, " Hello world\n Again\n"},
      {"srt", 0,
       "1\n00:00:00,570 --> 00:00:01,500\n Hello world\n\n"
       "2\n01:00:00,000 --> 01:00:01,230\n Again\n\n"},
      {"srt", 10,
       "11\n00:00:00,570 --> 00:00:01,500\n Hello world\n\n"
       "12\n01:00:00,000 --> 01:00:01,230\n Again\n\n"},
      {"vtt", 10,
       "WEBVTT\n\n00:00:00.570 --> 00:00:01.500\n Hello world\n\n"
       "01:00:00.000 --> 01:00:01.230\n Again\n\n"},
      {"json", 10, R"({"text":" Hello world\n Again\n"})"},
  };
  for (const auto& c : cases) {
    decode_settings settings = with_format(c.format);
    // The offset moves the SRT numbers alone: with 10 the first segment becomes 11. The vtt and
    // json rows carry the same offset and show no trace of it.
    settings.offset_n = c.offset_n;
    EXPECT_EQ(render(settings, 16000).body, c.body) << c.format << " " << c.offset_n;
  }
}

TEST(ResponseFormats, VerboseJsonKeepsMemberOrderAndSinglePrecisionValues) {
  scripted_run run;
  // With nothing but a special token, the segment gets no "tokens" and no "words" member, while
  // its average is still a number, 0.0.
  scripted_segment all_special{" [noise]", 150, 200, {{50000, "<sil>", 1.0f, 0.0f, 150, 200, -1}}};
  // Invalid UTF-8 from a token cut inside a character is replaced, not refused.
  scripted_segment no_tokens{" caf\xc3", 200, 250, {}};
  // Three kinds of segment in one answer: ordinary tokens, a special token alone, and no tokens at
  // all, where the average has nothing to divide by and is written as null.
  run.segments = {hello_world(), all_special, no_tokens};
  script_engine_run(run);

  decode_settings settings = with_format("verbose_json");
  settings.temperature = 0.2f;
  settings.translate = true;
  // 16001 samples give 1.0000625 s, which as a float prints as 1.0000624656677246, and 0.2f prints
  // as 0.20000000298023224. Segment and word times are not cut to float: 57 hundredths print as
  // 0.5700000000000001. The special first token is missing from "tokens" and "words" but counts in
  // the average: -0.1, -0.2 and -0.3 add up to -0.6, and divided by four tokens that is -0.15.
  EXPECT_EQ(
      render(settings, 16001).body,
      R"({"task":"translate","language":"english","duration":1.0000624656677246,)"
      R"("text":" Hello world\n [noise]\n caf)"
      "\xef\xbf\xbd"
      R"(\n","segments":[)"
      R"({"id":0,"text":" Hello world","start":0.5700000000000001,"end":1.5,)"
      R"("tokens":[10,11,12],"words":[)"
      R"({"word":" Hello","start":0.5700000000000001,"end":1.0,"t_dtw":-1,"probability":0.5},)"
      R"({"word":" world","start":1.0,"end":1.4000000000000001,"t_dtw":100,"probability":0.75},)"
      R"({"word":"!","start":1.4000000000000001,"end":1.5,"t_dtw":140,"probability":0.25}],)"
      R"("temperature":0.20000000298023224,"avg_logprob":-0.15000000596046448},)"
      R"({"id":1,"text":" [noise]","start":1.5,"end":2.0,)"
      R"("temperature":0.20000000298023224,"avg_logprob":0.0},)"
      R"({"id":2,"text":" caf)"
      "\xef\xbf\xbd"
      R"(","start":2.0,"end":2.5,"temperature":0.20000000298023224,"avg_logprob":null}]})");

  // Without timestamps "start" and "end" vanish from the segments and the words, and "t_dtw" from
  // the words. The ids, probabilities, temperature and average stay. Clearing translate turns the
  // task back into "transcribe".
  settings.no_timestamps = true;
  settings.translate = false;
  run.segments = {hello_world()};
  script_engine_run(run);
  EXPECT_EQ(render(settings, 16000).body,
            R"({"task":"transcribe","language":"english","duration":1.0,)"
            R"("text":" Hello world\n","segments":[)"
            R"({"id":0,"text":" Hello world","tokens":[10,11,12],"words":[)"
            R"({"word":" Hello","probability":0.5},{"word":" world","probability":0.75},)"
            R"({"word":"!","probability":0.25}],)"
            R"("temperature":0.20000000298023224,"avg_logprob":-0.15000000596046448}]})");
}

TEST(ResponseFormats, DiarizedAnswersLabelTheLouderChannel) {
  scripted_run run;
  run.segments = {{" left", 0, 100, {}}, {" right", 100, 200, {}}, {" both", 200, 300, {}}};
  script_engine_run(run);
  // One second each: left loud, then right loud, then both alike.
  std::vector<std::vector<float>> channels(2, std::vector<float>(48000, 0.0f));
  // A segment's hundredths map to samples at 160 each, so " left" at 0 to 100 covers samples 0 to
  // 15999, where channel 1 is silent.
  for (int i = 0; i < 16000; ++i) channels[0][i] = 0.5f;
  for (int i = 16000; i < 32000; ++i) channels[1][i] = 0.5f;
  // Equal loudness favours neither channel, so the third segment is labelled "?" instead of being
  // given to one of the speakers.
  for (int i = 32000; i < 48000; ++i) channels[0][i] = channels[1][i] = 0.25f;

  const struct {
    const char* format;
    const char* body;
  } cases[] = {
      {"text", "(speaker 0) left\n(speaker 1) right\n(speaker ?) both\n"},
      {"srt",
       "1\n00:00:00,000 --> 00:00:01,000\n(speaker 0) left\n\n"
       "2\n00:00:01,000 --> 00:00:02,000\n(speaker 1) right\n\n"
       "3\n00:00:02,000 --> 00:00:03,000\n(speaker ?) both\n\n"},
      {"vtt",
       "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\n<v Speaker0> left\n\n"
       "00:00:01.000 --> 00:00:02.000\n<v Speaker1> right\n\n"
       "00:00:02.000 --> 00:00:03.000\n<v Speaker?> both\n\n"},
  };
  for (const auto& c : cases) {
    decode_settings settings = with_format(c.format);
    settings.diarize = true;
    EXPECT_EQ(render(settings, 48000, channels).body, c.body) << c.format;
    // Without the two channels there is nothing to tell the speakers apart by.
    const answer mono = render(settings, 48000);
    // The search leaves out the first letter so that it finds both "(speaker" and "<v Speaker".
    // The diarize setting is still on here, so the missing channels alone remove the labels.
    EXPECT_EQ(mono.body.find("peaker"), std::string::npos) << c.format;
  }

  decode_settings settings = with_format("verbose_json");
  settings.diarize = true;
  const std::string body = render(settings, 48000, channels).body;
  // In the raw string \n is a backslash and an n, as JSON escapes a line break.
  EXPECT_NE(body.find(R"("text":"(speaker 0) left\n(speaker 1) right\n(speaker ?) both\n")"),
            std::string::npos);
  // The labels go into the joined "text" at the top and not into the segments, whose own text
  // stays as the engine gave it.
  EXPECT_NE(body.find(R"({"id":1,"text":" right",)"), std::string::npos);
}
