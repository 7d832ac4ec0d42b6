// The inference endpoint as clients meet it: the built server with the shipped model, real
// LibriVox speech over loopback HTTP, every answer format, settings isolation between
// requests, stereo diarization and many clients at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/http_session.h"
#include "tests/support/librivox.h"
#include "tests/support/temp_files.h"
#include "tests/support/wav_images.h"

namespace {

using nlohmann::ordered_json;

// ordered_json keeps members in the order they stand in the parsed text, so comparing this list
// with a vector checks the order of the keys as well as their names.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Shares of the reference that must come back: the recogniser is good, not perfect, on these
// recordings, and the figure is far above what another clip's words would reach.
constexpr double kMinimumMatch = 0.7;

// The reference words go in first and the answer's second. Callers pass whole SRT and WebVTT
// bodies as well as plain text, so cue numbers and times go through words_of together with the
// speech.
double match(const librivox_clip& clip, const std::string& answer) {
  return word_match_ratio(words_of(clip.transcript), words_of(answer));
}

// One cue as raw lines: nothing is parsed here, so the tests check the number and the times as
// strings.
struct cue {
  std::string number;  // empty for WebVTT
  std::string times;
  std::string text;
};

// Splits an SRT or WebVTT body into its cues; with_numbers for SRT.
std::vector<cue> cues_of(const std::string& body, bool with_numbers) {
  std::vector<cue> cues;
  size_t at = 0;
  while (at < body.size()) {
    // A cue counts only when a blank line closes it. Text after the last blank line is dropped, so
    // a body whose last cue is not closed gives one cue fewer and fails the callers' count. For
    // "1\nT\nhi\n\n" the match is at 6, at becomes 8, the body's size, and the loop ends with one
    // cue.
    const size_t end = body.find("\n\n", at);
    if (end == std::string::npos) break;
    std::istringstream block(body.substr(at, end - at));
    cue c;
    // The flag must fit the format: without it an SRT number would land in times and the times in
    // text.
    if (with_numbers) std::getline(block, c.number);
    std::getline(block, c.times);
    // One line of text is read per cue; further lines in the same block would be ignored.
    std::getline(block, c.text);
    cues.push_back(c);
    at = end + 2;
  }
  return cues;
}

// The model the suite's server serves: the shipped one, or, in the build of this suite that
// runs it on the neural model (tests/e2e/wav2vec2/CMakeLists.txt), the model folder that the
// environment variable that VELMORA_TEST_MODEL_VARIABLE names points at.
std::vector<std::string> model_args() {
#ifdef VELMORA_TEST_MODEL_VARIABLE
  const char* model = std::getenv(VELMORA_TEST_MODEL_VARIABLE);
  // An unset variable and an empty one are treated alike. Both fall through to ADD_FAILURE, which
  // records the failure without returning, so the function still hands back a usable empty list.
  if (model != nullptr && *model != '\0') return {"-m", model};
  ADD_FAILURE() << VELMORA_TEST_MODEL_VARIABLE << " names no model";
#endif
  return {};
}

// All tests of the suite share one server process, because starting it loads a model. Its error
// output therefore holds lines from earlier tests too, and a test that reads it must compare with
// a count or size taken before, or look for the last match.
class Inference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new server_process;
    server_options options;
    // The offset of 5 shows in every SRT answer whose request sends no offset_n: its first cue is
    // 6. That tells a command line default from a request's own value.
    options.args = {"-t", "1", "--offset-n", "5"};  // one decoder: cheaper to start, same answers
    for (const std::string& arg : model_args()) options.args.push_back(arg);
    // The result is kept rather than asserted here, so that SetUp can fail each test with the
    // server's error output.
    started = start_server(options, *server);
  }
  static void TearDownTestSuite() {
    // The process is discarded first, since that call still works on the object the next line
    // deletes.
    discard_server(*server);
    delete server;
  }
  void SetUp() override {
    // A fatal failure here makes gtest skip the test's body, so no test posts to a server that is
    // not there.
    ASSERT_TRUE(started) << "server did not start:\n" << server_stderr(*server);
  }
  // However the test went, the server must still run and its sanitizers have nothing to say.
  void TearDown() override {
    EXPECT_TRUE(server_alive(*server)) << server_stderr(*server);
    EXPECT_EQ(sanitizer_findings(*server), "");
  }

  // Posts one recording with the given form fields. The result is false when no HTTP answer came,
  // so callers assert it before they read through it. The filename matters to tests that search
  // for the server's "processing" line, which quotes it.
  static httplib::Result transcribe(const std::string& wav, httplib::MultipartFormDataItems fields,
                                    const std::string& filename = "speech.wav") {
    // The fields were taken by value, so putting the file part in front leaves the caller's list
    // as it was.
    fields.insert(fields.begin(), file_part(wav, filename));
    return post_form(*server, "/inference", fields);
  }

  // gtest makes a new fixture object for each test, so what the suite shares has to be static.
  static server_process* server;
  static bool started;
};

server_process* Inference::server = nullptr;
bool Inference::started = false;

// One verbose_json answer is checked in detail first; its segments are then what the json, text,
// srt and vtt answers to the same recording are compared with. This works because the engine gives
// the same words for the same audio.
TEST_F(Inference, EachFormatAnswersWithItsTypeAndShape) {
  const librivox_clip clip = librivox_clip_named("0920");
  const std::string wav = read_file(clip.path);
  const size_t n_samples = read_pcm16_samples(clip.path).size();

  // The detailed answer is the reference for the segment texts of the other formats.
  auto verbose = transcribe(wav, {form_field("response_format", "verbose_json")});
  ASSERT_TRUE(verbose);
  ASSERT_EQ(verbose->status, 200);
  EXPECT_EQ(verbose->get_header_value("Content-Type"), "application/json");
  const ordered_json detailed = ordered_json::parse(verbose->body);
  EXPECT_EQ(keys_of(detailed),
            (std::vector<std::string>{"task", "language", "duration", "text", "segments"}));
  EXPECT_EQ(detailed["task"], "transcribe");
  EXPECT_EQ(detailed["language"], "english");
  // The quotient is computed in single precision and compared for exact equality, so the answer
  // must carry that float value and not a rounded one. For example, 24000 samples would have to
  // give 1.5.
  EXPECT_EQ(detailed["duration"].get<double>(), static_cast<float>(n_samples) / 16000.0f);
  EXPECT_GE(match(clip, detailed["text"].get<std::string>()), kMinimumMatch) << verbose->body;
  const ordered_json& segments = detailed["segments"];
  ASSERT_GE(segments.size(), 2u) << "the clip is long enough for two segments of 60 characters";
  std::string joined;
  for (size_t i = 0; i < segments.size(); ++i) {
    const ordered_json& segment = segments[i];
    EXPECT_EQ(keys_of(segment), (std::vector<std::string>{"id", "text", "start", "end", "tokens",
                                                          "words", "temperature", "avg_logprob"}));
    // Segment ids count from 0 and take no notice of the offset_n of 5 on the command line.
    EXPECT_EQ(segment["id"], i);
    EXPECT_LE(segment["start"].get<double>(), segment["end"].get<double>());
    ASSERT_EQ(segment["tokens"].size(), segment["words"].size());
    std::string words;
    // Starting from the segment's start makes the first word subject to the same check as the
    // later ones. Equal times pass, so a word may begin exactly where the one before it ended.
    double word_end = segment["start"].get<double>();
    for (const ordered_json& word : segment["words"]) {
      EXPECT_EQ(keys_of(word),
                (std::vector<std::string>{"word", "start", "end", "t_dtw", "probability"}));
      words += word["word"].get<std::string>();
      // Each word lies inside its segment, after the one before it.
      EXPECT_LE(word_end, word["start"].get<double>()) << word;
      EXPECT_LE(word["start"].get<double>(), word["end"].get<double>()) << word;
      EXPECT_LE(word["end"].get<double>(), segment["end"].get<double>()) << word;
      word_end = word["end"].get<double>();
    }
    // The words are joined with nothing between them, so any spaces in the segment's text must be
    // part of the words themselves.
    EXPECT_EQ(words, segment["text"]);
    // Each segment is followed by a newline, the last one included; the text member and the json
    // and text formats must all match this exactly.
    joined += segment["text"].get<std::string>() + "\n";
  }
  EXPECT_EQ(joined, detailed["text"]);

  const struct {
    const char* format;
    const char* content_type;
  } cases[] = {
      {"json", "application/json"},
      {"text", "text/html; charset=utf-8"},
      {"srt", "application/x-subrip"},
      {"vtt", "text/vtt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // Every format gets offset_n 10 in place of the command line's 5. The json and text answers
    // must still equal the joined text, so the field may change cue numbers and nothing else.
    auto answer =
        transcribe(wav, {form_field("response_format", c.format), form_field("offset_n", "10")});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), c.content_type);
    const std::string format = c.format;
    if (format == "json") {
      const ordered_json minimal = ordered_json::parse(answer->body);
      EXPECT_EQ(keys_of(minimal), std::vector<std::string>{"text"});
      EXPECT_EQ(minimal["text"], joined);
    } else if (format == "text") {
      EXPECT_EQ(answer->body, joined);
    } else {
      const bool srt = format == "srt";
      std::string body = answer->body;
      if (!srt) {
        // rfind with position 0 can match only at the start, which makes this a prefix test. It
        // has to be fatal: the next line cuts off those 8 characters, and substr throws on a
        // shorter body.
        ASSERT_EQ(body.rfind("WEBVTT\n\n", 0), 0u) << body;
        body = body.substr(8);
      }
      const std::vector<cue> cues = cues_of(body, srt);
      // Fatal because the loop below uses one index for both lists.
      ASSERT_EQ(cues.size(), segments.size()) << body;
      // SRT puts a comma before the milliseconds and WebVTT a dot. regex_match needs the whole
      // line to fit, so anything after the end time fails too.
      const std::regex times(srt ? R"(\d\d:\d\d:\d\d,\d{3} --> \d\d:\d\d:\d\d,\d{3})"
                                 : R"(\d\d:\d\d:\d\d\.\d{3} --> \d\d:\d\d:\d\d\.\d{3})");
      for (size_t i = 0; i < cues.size(); ++i) {
        // SRT cues count from offset_n + 1; WebVTT cues carry no number.
        if (srt) {
          // With an offset of 10 the first cue is 11 and the second 12.
          EXPECT_EQ(cues[i].number, std::to_string(10 + i + 1));
        }
        EXPECT_TRUE(std::regex_match(cues[i].times, times)) << cues[i].times;
        EXPECT_EQ(cues[i].text, segments[i]["text"]);
      }
    }
  }

  // Without timestamps the detailed answer drops every time member.
  auto bare = transcribe(
      wav, {form_field("response_format", "verbose_json"), form_field("no_timestamps", "true")});
  ASSERT_TRUE(bare);
  const ordered_json untimed = ordered_json::parse(bare->body);
  // Leaving out the times must not change how the speech is split into segments.
  ASSERT_EQ(untimed["segments"].size(), segments.size());
  for (const ordered_json& segment : untimed["segments"]) {
    EXPECT_EQ(keys_of(segment), (std::vector<std::string>{"id", "text", "tokens", "words",
                                                          "temperature", "avg_logprob"}));
    for (const ordered_json& word : segment["words"]) {
      EXPECT_EQ(keys_of(word), (std::vector<std::string>{"word", "probability"}));
    }
  }
}

// The order of the requests is the test: a baseline without fields, then three requests that each
// bring fields and end differently (served, failed, unreadable), then one without fields again,
// which must equal the baseline byte for byte.
TEST_F(Inference, RequestFieldsDoNotReachTheNextRequest) {
  const librivox_clip clip = librivox_clip_named("0920");
  const std::string wav = read_file(clip.path);
  const std::string warning =
      "operator (): WARNING: model is not multilingual, ignoring language and translation "
      "options\n";
  // Counts the warning in everything the server has printed so far. Other tests on the same server
  // may have caused some, so only the difference from warnings_before means anything.
  const auto warnings = [&] {
    const std::string err = server_stderr(*server);
    size_t count = 0;
    for (size_t at = err.find(warning); at != std::string::npos; at = err.find(warning, at + 1)) {
      ++count;
    }
    return count;
  };
  // What the command line alone gives, before any request brought fields.
  auto baseline = transcribe(wav, {});
  ASSERT_TRUE(baseline);
  const size_t warnings_before = warnings();

  // Both translate and language are at odds with an English-only model, yet one request prints the
  // warning once, which is why the count below rises by 1 and not 2.
  auto shaped = transcribe(wav, {form_field("translate", "true"), form_field("language", "de"),
                                 form_field("response_format", "srt"),
                                 form_field("offset_t", "1500"), form_field("prompt", "zebra")});
  ASSERT_TRUE(shaped);
  EXPECT_EQ(shaped->get_header_value("Content-Type"), "application/x-subrip");
  // The command line's offset_n of 5 numbers the first cue 6; offset_t skips the first words.
  EXPECT_EQ(shaped->body.rfind("6\n00:00:0", 0), 0u) << shaped->body;
  EXPECT_EQ(warnings(), warnings_before + 1);

  // A request that fails with an exception after response_format was applied, and one whose
  // audio cannot be read, must leave no trace either.
  auto failed =
      transcribe(wav, {form_field("response_format", "srt"), form_field("temperature", "warm")});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  auto unreadable = transcribe(
      "not a wav", {form_field("response_format", "vtt"), form_field("offset_t", "1500")});
  ASSERT_TRUE(unreadable);
  // The error comes as JSON although the request asked for vtt.
  EXPECT_EQ(unreadable->body, R"({"error":"failed to read WAV file"})");

  auto plain = transcribe(wav, {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->get_header_value("Content-Type"), "application/json");
  const ordered_json answer = ordered_json::parse(plain->body);
  EXPECT_EQ(keys_of(answer), std::vector<std::string>{"text"});
  // The engine's results do not vary between runs, so any leaked field shows as a difference.
  EXPECT_EQ(plain->body, baseline->body);
  EXPECT_GE(match(clip, answer["text"].get<std::string>()), kMinimumMatch) << plain->body;
  EXPECT_EQ(warnings(), warnings_before + 1) << "language or translate leaked";
  const std::string err = server_stderr(*server);
  // Earlier requests used the same file name, so the search runs from the end to find the line of
  // the plain request, and the settings are looked for from there on.
  const size_t last = err.rfind("operator (): processing 'speech.wav'");
  ASSERT_NE(last, std::string::npos);
  EXPECT_NE(err.find("lang = en, task = transcribe, timestamps = 1 ...\n", last), std::string::npos)
      << err.substr(last);
}

// Each case is checked on two sides: the detailed answer the client gets, and the line the server
// prints about the settings it used.
TEST_F(Inference, LanguageRulesOfAnEnglishOnlyModel) {
  const std::string wav = read_file(librivox_clip_named("0930").path);
  const std::string warning = "operator (): WARNING: model is not multilingual";
  const struct {
    const char* name;
    httplib::MultipartFormDataItems fields;
    bool warned;
    const char* processing;  // the end of the processing line
    const char* task;        // of the detailed answer
    bool has_words;
  } cases[] = {
      {"translate",
       {form_field("translate", "true")},
       true,
       "lang = en, task = transcribe",
       "transcribe",
       true},
      {"other language",
       {form_field("language", "de")},
       true,
       "lang = en, task = transcribe",
       "transcribe",
       true},
      // Detection asks the engine for "auto"; it then reports the language and no segments.
      {"detect",
       {form_field("detect_language", "y")},
       false,
       "lang = auto, task = transcribe",
       "transcribe",
       false},
      {"english",
       {form_field("language", "en"), form_field("translate", "no")},
       false,
       "lang = en, task = transcribe",
       "transcribe",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Remembering the size of the error output lets the checks below look only at what this
    // request printed, so a warning from an earlier case cannot count for this one.
    const size_t before = server_stderr(*server).size();
    httplib::MultipartFormDataItems fields = c.fields;
    fields.push_back(form_field("response_format", "verbose_json"));
    // Naming the upload after the case ties the "processing" line to this request, for example
    // 'translate.wav'.
    auto answer = transcribe(wav, fields, std::string(c.name) + ".wav");
    ASSERT_TRUE(answer);
    const ordered_json detailed = ordered_json::parse(answer->body);
    EXPECT_EQ(detailed["task"], c.task);
    EXPECT_EQ(detailed["language"], "english");
    EXPECT_EQ(detailed["segments"].empty(), !c.has_words) << answer->body;
    const std::string err = server_stderr(*server).substr(before);
    // Compares both ways: a missing warning fails the first two cases and an unexpected one fails
    // the last two.
    EXPECT_EQ(err.find(warning) != std::string::npos, c.warned) << err;
    EXPECT_NE(err.find(std::string("operator (): processing '") + c.name + ".wav'"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(std::string(c.processing) + ", timestamps = 1 ...\n"), std::string::npos)
        << err;
  }
}

// The same voice is uploaded twice, once in each channel with silence in the other, so the label
// has to follow the channel and cannot be a constant.
TEST_F(Inference, DiarizationLabelsTheChannelThatCarriesTheVoice) {
  const librivox_clip clip = librivox_clip_named("0930");
  const std::vector<int16_t> voice = read_pcm16_samples(clip.path);
  ASSERT_FALSE(voice.empty());
  // As long as the voice, so that both channels have the same number of samples.
  const std::vector<int16_t> silence(voice.size(), 0);
  const struct {
    std::string wav;
    const char* speaker;
  } uploads[] = {
      {stereo_wav_image(voice, silence), "0"},
      {stereo_wav_image(silence, voice), "1"},
  };
  for (const auto& upload : uploads) {
    SCOPED_TRACE(std::string("speaker ") + upload.speaker);
    const std::string label = std::string("(speaker ") + upload.speaker + ")";
    const struct {
      const char* format;
      std::string line_start;  // how every text line of the answer begins
      bool subtitles;
      bool numbered;
    } cases[] = {
        {"text", label, false, false},
        {"srt", label, true, true},
        {"vtt", std::string("<v Speaker") + upload.speaker + ">", true, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.format);
      auto answer = transcribe(
          upload.wav, {form_field("diarize", "true"), form_field("response_format", c.format)});
      ASSERT_TRUE(answer);
      std::vector<std::string> lines;
      if (c.subtitles) {
        // The 8 characters cut from a WebVTT body are its "WEBVTT\n\n" header; left in, it would
        // be taken for the first cue.
        const std::string body = c.numbered ? answer->body : answer->body.substr(8);
        for (const cue& q : cues_of(body, c.numbered)) lines.push_back(q.text);
      } else {
        std::istringstream in(answer->body);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
      }
      // Without this an answer with no lines would pass the loop below unchecked.
      ASSERT_FALSE(lines.empty()) << answer->body;
      for (const std::string& line : lines) {
        // The added space requires the label to be set off from the words that follow it.
        EXPECT_EQ(line.rfind(c.line_start + " ", 0), 0u) << line;
      }
      EXPECT_GE(match(clip, answer->body), kMinimumMatch) << answer->body;
    }
  }
  // Diarizing needs two channels.
  auto mono = transcribe(read_file(clip.path), {form_field("diarize", "true")});
  ASSERT_TRUE(mono);
  EXPECT_EQ(mono->body, R"({"error":"failed to read WAV file"})");
}

// Clip and format both go by k modulo 5, so clients 2, 7 and 12 send the same clip and ask for the
// same format, and only offset_n tells their answers apart. Mixed-up clips show in the word match,
// mixed-up fields in the content type and cue numbers.
TEST_F(Inference, SixteenClientsAtOnceEachGetTheirOwnAnswer) {
  const std::vector<librivox_clip> clips = librivox_clips();
  ASSERT_EQ(clips.size(), 5u);
  const char* formats[] = {"json", "text", "srt", "vtt", "verbose_json"};
  const char* content_types[] = {"application/json", "text/html; charset=utf-8",
                                 "application/x-subrip", "text/vtt", "application/json"};
  constexpr int kClients = 16;
  struct outcome {
    int status = 0;
    std::string content_type;
    std::string body;
  };
  // Sized before the threads start, so each client writes its own element without a lock; the
  // vector must not grow while they run.
  std::vector<outcome> outcomes(kClients);
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    // k is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and stays alive until the joins below.
    clients.emplace_back([&, k] {
      const std::string wav = read_file(clips[k % clips.size()].path);
      auto answer = transcribe(wav, {form_field("response_format", formats[k % 5]),
                                     form_field("offset_n", std::to_string(100 * k))});
      // A client without an answer leaves its status at 0, which the main thread then reports as a
      // failure for that client.
      if (!answer) return;
      outcomes[k] = {answer->status, answer->get_header_value("Content-Type"), answer->body};
    });
  }
  // The outcomes may be read only after every join, and a std::thread destroyed while still
  // joinable would end the test program.
  for (std::thread& client : clients) client.join();

  for (int k = 0; k < kClients; ++k) {
    SCOPED_TRACE("client " + std::to_string(k));
    const outcome& got = outcomes[k];
    const std::string format = formats[k % 5];
    // Fatal, because the body of a failed answer may not be the JSON that is parsed below.
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.content_type, content_types[k % 5]);
    // Its own recording: its words match that clip better than any other, and well.
    const bool json = format == "json" || format == "verbose_json";
    const std::string spoken =
        json ? ordered_json::parse(got.body)["text"].get<std::string>() : got.body;
    const size_t own = k % clips.size();
    // The bar is lower than kMinimumMatch; the strict comparison with the other clips below is
    // what shows whose speech it is.
    EXPECT_GE(match(clips[own], spoken), 0.5) << got.body;
    for (size_t other = 0; other < clips.size(); ++other) {
      if (other != own) {
        EXPECT_LT(match(clips[other], spoken), match(clips[own], spoken)) << other;
      }
    }
    // And its own fields: the cue numbers start at its offset_n.
    if (format == "srt") {
      // Client 7, for example, sent offset_n 700, so its body must begin with cue 701.
      EXPECT_EQ(got.body.rfind(std::to_string(100 * k + 1) + "\n", 0), 0u) << got.body;
    } else if (format == "vtt") {
      EXPECT_EQ(got.body.rfind("WEBVTT\n\n", 0), 0u);
    } else if (format == "json") {
      EXPECT_EQ(keys_of(ordered_json::parse(got.body)), std::vector<std::string>{"text"});
    } else if (format == "verbose_json") {
      // The five members are task, language, duration, text and segments.
      EXPECT_EQ(ordered_json::parse(got.body).size(), 5u);
    }
  }
  EXPECT_TRUE(server_alive(*server));
  // After the rush the server must still answer a new, ordinary request, not merely be running.
  auto page = client_for(*server)->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

}  // namespace
