// SRT and WebVTT answers as subtitle tools read them: ffmpeg's own demuxers must accept every
// answer, find one cue per segment of the same request's verbose_json answer at the same
// times, and convert each format into the other without losing a cue.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/audio_fixtures.h"
#include "tests/support/librivox.h"
#include "tests/support/program_runner.h"
#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"
#include "tests/support/subtitle_cues.h"
#include "tests/support/temp_files.h"

namespace {

using json = nlohmann::ordered_json;

// Answers write times to the millisecond; engine times are hundredths.
constexpr double time_tolerance = 0.0015;

struct segment_times {
  double start = 0;
  double end = 0;
  std::string text;
};

struct subtitle_case {
  const char* name;
  const char* clip;   // suffix of the LibriVox clip
  int voice_channel;  // -1 for the mono recording, 0 or 1 for a stereo upload with the
                      // voice on that channel (and diarization on)
  std::vector<std::pair<std::string, std::string>> fields;
  int first_srt_number;
};

const subtitle_case cases[] = {
    {"a plain recording", "0870", -1, {}, 1},
    {"cues numbered from 11", "0930", -1, {{"offset_n", "10"}}, 11},
    {"short segments", "0920", -1, {{"max_len", "12"}}, 1},
    {"speaker labels of the right channel", "0880", 1, {{"diarize", "true"}}, 1},
};

// Test names and failure messages show a case by its name.
void PrintTo(const subtitle_case& c, std::ostream* os) { *os << c.name; }

// The spoken words of a cue text, without speaker labels and voice tags.
std::vector<std::string> spoken_words(const std::string& text) {
  std::vector<std::string> words;
  for (const std::string& w : words_of(text)) {
    if (w != "speaker" && w != "v") words.push_back(w);
  }
  return words;
}

std::vector<std::string> spoken_words(const std::vector<subtitle_cue>& cues) {
  std::string all;
  for (const subtitle_cue& c : cues) all += c.text + "\n";
  return spoken_words(all);
}

class subtitle_parsers : public ::testing::TestWithParam<subtitle_case> {
 protected:
  static void SetUpTestSuite() {
    server_ = new server_process;
    server_options options;
    options.args = {"-t", "1"};  // one decoder: the cues are what is tested, not the threads
    ASSERT_TRUE(start_server(options, *server_)) << server_stderr(*server_);
  }

  static void TearDownTestSuite() {
    discard_server(*server_);
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    work_dir_ = make_temp_dir("velmora-subtitles-");
    ASSERT_FALSE(work_dir_.empty());
  }

  void TearDown() override { remove_tree(work_dir_); }

  std::string upload_of(const subtitle_case& c) {
    const std::string image = read_file(librivox_clip_named(c.clip).path);
    if (c.voice_channel < 0) return image;
    std::vector<int16_t> voice;
    EXPECT_TRUE(mono_samples_of(image, voice));
    return stereo_with_voice_on(voice, c.voice_channel == 0);
  }

  // The body of the answer in format, checked for status and content type.
  std::string answer(const subtitle_case& c, const std::string& format,
                     const std::string& content_type) {
    std::vector<form_part> parts = {file_part(upload_of(c), "clip.wav", "audio/wav"),
                                    field("response_format", format)};
    for (const auto& [name, value] : c.fields) parts.push_back(field(name, value));
    const http_exchange got =
        exchange_request(server_->port, form_request("/inference", parts), 300);
    EXPECT_TRUE(got.valid && got.answers.size() == 1) << got.problem << got.raw.substr(0, 300);
    if (!got.valid || got.answers.size() != 1) return "";
    EXPECT_EQ(got.answers[0].status, 200);
    EXPECT_EQ(header_value(got.answers[0], "Content-Type"), content_type);
    return got.answers[0].body;
  }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = work_dir_ + "/" + name;
    EXPECT_TRUE(write_file(path, content));
    return path;
  }

  // Start and end of each packet as ffprobe's demuxer for the file reads them.
  std::vector<segment_times> probe_cues(const std::string& path) {
    program_run run;
    run.args = {"ffprobe",
                "-v",
                "error",
                "-of",
                "csv=p=0",
                "-show_entries",
                "packet=pts_time,duration_time",
                path};
    const program_result result = run_captured(run);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "") << path;
    std::vector<segment_times> cues;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t comma = line.find(',');
      if (line.empty() || comma == std::string::npos) continue;
      const double start = std::stod(line.substr(0, comma));
      cues.push_back({start, start + std::stod(line.substr(comma + 1)), ""});
    }
    return cues;
  }

  // The file converted by ffmpeg into the format that target's extension names.
  std::string convert(const std::string& source, const std::string& target) {
    program_run run;
    run.args = {"ffmpeg", "-nostdin", "-v", "error", "-i", source, work_dir_ + "/" + target};
    const program_result result = run_captured(run);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "") << source << " to " << target;
    return read_file(work_dir_ + "/" + target);
  }

  static server_process* server_;
  std::string work_dir_;
};

server_process* subtitle_parsers::server_ = nullptr;

template <typename cue_list>
void expect_times(const std::vector<segment_times>& segments, const cue_list& cues,
                  const std::string& reader) {
  ASSERT_EQ(cues.size(), segments.size()) << reader;
  for (size_t i = 0; i < cues.size(); ++i) {
    EXPECT_NEAR(cues[i].start, segments[i].start, time_tolerance) << reader << " cue " << i;
    EXPECT_NEAR(cues[i].end, segments[i].end, time_tolerance) << reader << " cue " << i;
  }
}

TEST_P(subtitle_parsers, ReadAndConvertEveryCueAtItsSegmentTimes) {
  const subtitle_case& c = GetParam();
  const json verbose = json::parse(answer(c, "verbose_json", "application/json"), nullptr, false);
  ASSERT_TRUE(verbose.is_object() && verbose.contains("segments"));
  std::vector<segment_times> segments;
  for (const auto& s : verbose["segments"]) {
    segments.push_back({s["start"].get<double>(), s["end"].get<double>(), s["text"]});
  }
  ASSERT_FALSE(segments.empty());
  std::string all_text;
  for (const segment_times& s : segments) all_text += s.text + "\n";
  const std::vector<std::string> words = spoken_words(all_text);
  EXPECT_GE(word_match_ratio(words_of(librivox_clip_named(c.clip).transcript), words), 0.5)
      << all_text;

  const std::string srt = answer(c, "srt", "application/x-subrip");
  const std::string vtt = answer(c, "vtt", "text/vtt");

  // The answers have the shape of their formats.
  std::vector<subtitle_cue> srt_cues, vtt_cues;
  std::string problem;
  ASSERT_TRUE(parse_srt(srt, srt_cues, problem)) << problem << "\n" << srt;
  ASSERT_TRUE(parse_vtt(vtt, vtt_cues, problem)) << problem << "\n" << vtt;
  expect_times(segments, srt_cues, "SRT answer");
  expect_times(segments, vtt_cues, "WebVTT answer");
  EXPECT_EQ(srt.substr(0, srt.find('\n')), std::to_string(c.first_srt_number));

  // ffmpeg's demuxers read the same cues.
  const std::string srt_path = write("answer.srt", srt);
  const std::string vtt_path = write("answer.vtt", vtt);
  expect_times(segments, probe_cues(srt_path), "ffprobe of the SRT answer");
  expect_times(segments, probe_cues(vtt_path), "ffprobe of the WebVTT answer");

  // Each converts into the other with every cue, its times and its words.
  std::vector<subtitle_cue> from_srt, from_vtt;
  const std::string srt_as_vtt = convert(srt_path, "from_srt.vtt");
  const std::string vtt_as_srt = convert(vtt_path, "from_vtt.srt");
  ASSERT_TRUE(parse_vtt(srt_as_vtt, from_srt, problem)) << problem << "\n" << srt_as_vtt;
  ASSERT_TRUE(parse_srt(vtt_as_srt, from_vtt, problem)) << problem << "\n" << vtt_as_srt;
  expect_times(segments, from_srt, "SRT converted to WebVTT");
  expect_times(segments, from_vtt, "WebVTT converted to SRT");
  EXPECT_EQ(spoken_words(from_srt), words);
  EXPECT_EQ(spoken_words(from_vtt), words);
}

INSTANTIATE_TEST_SUITE_P(answers, subtitle_parsers, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<subtitle_case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

}  // namespace
