#include "audio/conversion.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/wav_reader.h"

namespace fs = std::filesystem;

namespace {

const char speech_path[] =
    "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";

const char conversion_failed[] = "FFmpeg conversion failed.";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A new folder of its own under the system's temporary folder; the name holds a space, quotes
// and a command substitution, which a command line built for a shell would trip over.
fs::path make_private_folder(const fs::path& base) {
  std::string name = (base / "velmora audio \"$(touch x)\" 'q'.XXXXXX").string();
  if (mkdtemp(&name[0]) == nullptr) return {};
  return name;
}

// Loudness of each 20 ms frame: the outline of the speech, which survives lossy coding,
// resampling and downmixing, whatever they do to single samples and to the level.
std::vector<double> envelope(const std::vector<float>& samples) {
  const size_t frame = 320;
  std::vector<double> loudness(samples.size() / frame);
  for (size_t i = 0; i < loudness.size() * frame; ++i) {
    loudness[i / frame] += static_cast<double>(samples[i]) * samples[i];
  }
  for (double& l : loudness) l = std::sqrt(l / frame);
  return loudness;
}

// The best correlation coefficient of two envelopes over shifts of up to 10 frames (200 ms),
// enough for the delay a codec adds.
double best_correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double best = -1.0;
  for (int shift = -10; shift <= 10; ++shift) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      const long j = static_cast<long>(i) + shift;
      if (j < 0 || j >= static_cast<long>(b.size())) continue;
      sa += a[i];
      sb += b[j];
      saa += a[i] * a[i];
      sbb += b[j] * b[j];
      sab += a[i] * b[j];
      ++n;
    }
    const double cov = sab - sa * sb / n;
    const double var = (saa - sa * sa / n) * (sbb - sb * sb / n);
    if (n > 0 && var > 0) best = std::max(best, cov / std::sqrt(var));
  }
  return best;
}

// Each test gets a private TMPDIR, which must be empty again when the test ends.
class Conversion : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = fs::temp_directory_path();
    fixtures_ = make_private_folder(base_);
    ASSERT_FALSE(fixtures_.empty());
    fs::create_directory(fixtures_ / "empty-bin");
    fs::copy_file(speech_path, fixtures_ / "speech.wav");
    // A picture for the video formats: audio that arrives beside a video stream.
    const std::vector<std::string> with_video = {"-f", "lavfi", "-i",
                                                 "color=c=blue:s=64x48:r=10:d=4", "-shortest"};
    struct {
      const char* name;
      std::vector<std::string> options;
    } encodings[] = {
        {"speech.mp3", {"-c:a", "libmp3lame", "-b:a", "48k"}},
        {"speech.ogg", {"-c:a", "libvorbis"}},
        {"speech.flac", {"-c:a", "flac"}},
        {"speech-44k-stereo.wav", {"-ar", "44100", "-ac", "2", "-c:a", "pcm_s16le"}},
        {"speech-8k.wav", {"-ar", "8000", "-c:a", "pcm_s16le"}},
        {"speech-48k-24bit.wav", {"-ar", "48000", "-c:a", "pcm_s24le"}},
        {"speech-22k-float.wav", {"-ar", "22050", "-c:a", "pcm_f32le"}},
        {"speech.mp4", {"-c:v", "libx264", "-c:a", "aac"}},
        {"speech.webm", {"-c:v", "libvpx", "-c:a", "libopus"}},
        // An MPEG transport stream: the kind of segment a playlist names.
        {"speech.ts", {"-c:a", "mp2"}},
    };
    for (const auto& e : encodings) {
      std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel",
                                       "error",  "-i",       speech_path};
      const std::string name = e.name;
      if (name == "speech.mp4" || name == "speech.webm") {
        args.insert(args.end(), with_video.begin(), with_video.end());
      }
      args.insert(args.end(), e.options.begin(), e.options.end());
      args.push_back((fixtures_ / e.name).string());
      ASSERT_TRUE(run_program(args)) << "cannot make the fixture " << e.name;
    }
  }

  static void TearDownTestSuite() { fs::remove_all(fixtures_); }

  void SetUp() override {
    const char* old = getenv("TMPDIR");
    had_tmpdir_ = old != nullptr;
    if (had_tmpdir_) old_tmpdir_ = old;
    tmpdir_ = make_private_folder(base_);
    ASSERT_FALSE(tmpdir_.empty());
    setenv("TMPDIR", tmpdir_.c_str(), 1);
  }

  void TearDown() override {
    EXPECT_TRUE(fs::is_empty(tmpdir_)) << "files left in " << tmpdir_;
    fs::remove_all(tmpdir_);
    if (had_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  static fs::path base_;
  static fs::path fixtures_;
  fs::path tmpdir_;
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
};

fs::path Conversion::base_;
fs::path Conversion::fixtures_;

TEST_F(Conversion, UploadsBecomeSixteenKilohertzMono) {
  std::vector<float> original;
  std::vector<std::vector<float>> unused;
  ASSERT_TRUE(read_wav(speech_path, original, unused, false, false));

  struct {
    const char* fixture;
    bool lossless;  // decodes to exactly the original samples
  } cases[] = {
      {"speech.wav", true},  // already conforming, rewritten all the same
      {"speech.flac", true},
      {"speech.mp3", false},
      {"speech.ogg", false},
      {"speech-44k-stereo.wav", false},
      {"speech-8k.wav", false},
      {"speech-48k-24bit.wav", false},
      {"speech-22k-float.wav", false},
      {"speech.mp4", false},
      {"speech.webm", false},
      {"speech.ts", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::string path;
    ASSERT_TRUE(write_temporary_wav(read_file(fixtures_ / c.fixture), path));
    std::string reason = "untouched";
    std::string cause = "untouched";
    EXPECT_TRUE(convert_upload_to_wav(path, conversion_options{}, reason, cause));
    EXPECT_EQ(reason, "untouched");
    EXPECT_EQ(cause, "untouched");

    std::vector<float> samples;
    std::vector<std::vector<float>> channels;
    EXPECT_TRUE(read_wav(path, samples, channels, false, false));
    if (c.lossless) {
      EXPECT_EQ(samples, original);
    } else {
      // Lossy codecs pad and shift a little; the length and the outline of the speech stay.
      EXPECT_NEAR(static_cast<double>(samples.size()), original.size(), original.size() * 0.05);
      EXPECT_GT(best_correlation(envelope(samples), envelope(original)), 0.95);
    }
    // Conversion always yields mono, so diarization cannot follow it.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_wav(path, samples, channels, true, false));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("must be stereo for diarization"),
              std::string::npos);
    EXPECT_EQ(std::remove(path.c_str()), 0);
  }
}

TEST_F(Conversion, FailuresLeaveOnlyTheUpload) {
  const std::string empty_path = (fixtures_ / "empty-bin").string();
  const char* old_path = getenv("PATH");
  const std::string saved_path = old_path != nullptr ? old_path : "";
  struct {
    const char* name;
    std::string content;
    std::string search_path;
    const char* cause;  // the part of the console's reason that names it
  } cases[] = {
      {"undecodable upload", "this is not audio at all\n", saved_path,
       "Invalid data found when processing input"},
      {"empty upload", "", saved_path, "Invalid data found when processing input"},
      // ffprobe, of the same package, reads the rates first.
      {"no ffmpeg on PATH", read_file(speech_path), empty_path, "ffprobe: No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    ASSERT_TRUE(write_temporary_wav(c.content, path));
    setenv("PATH", c.search_path.c_str(), 1);
    std::string reason;
    std::string cause;
    const bool converted = convert_upload_to_wav(path, conversion_options{}, reason, cause);
    setenv("PATH", saved_path.c_str(), 1);
    EXPECT_FALSE(converted);
    EXPECT_EQ(reason, conversion_failed);
    EXPECT_NE(cause.find(c.cause), std::string::npos) << cause;
    EXPECT_EQ(read_file(path), c.content) << "the upload stays in place";
    EXPECT_FALSE(fs::exists(path + "_temp.wav"));
    EXPECT_EQ(std::remove(path.c_str()), 0);
  }
}

// The speech recording (a canonical 44-byte header) with its header declaring rate: the same
// bytes, taken as that many samples a second.
std::string declaring_rate(const std::string& wav, uint32_t rate, size_t size) {
  std::string bytes = wav.substr(0, size);
  const uint32_t fields[] = {rate, rate * 2};  // samples and bytes a second, mono 16-bit
  for (int f = 0; f < 2; ++f) {
    for (int i = 0; i < 4; ++i) bytes[24 + 4 * f + i] = static_cast<char>(fields[f] >> (8 * i));
  }
  const uint32_t data = static_cast<uint32_t>(bytes.size() - 44);
  const uint32_t riff = static_cast<uint32_t>(bytes.size() - 8);
  for (int i = 0; i < 4; ++i) {
    bytes[4 + i] = static_cast<char>(riff >> (8 * i));
    bytes[40 + i] = static_cast<char>(data >> (8 * i));
  }
  return bytes;
}

// 20 KB that declare 1 Hz would be resampled into hours of audio for the engine: a rate that no
// speech recording has is read from the header and refused before anything is converted, in
// any container and in any of its audio streams.
TEST_F(Conversion, RatesThatNoSpeechHasAreRefusedBeforeConverting) {
  const std::string speech = read_file(speech_path);
  ASSERT_EQ(speech.substr(36, 4), "data");
  const fs::path two_streams = tmpdir_ / "two-streams.mkv";
  ASSERT_TRUE(run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", speech_path, "-i",
                           speech_path, "-map", "0:a", "-map", "1:a", "-filter:a:1",
                           "aresample=4000", "-c:a", "flac", two_streams.string()}));
  const std::string two_rates = read_file(two_streams);
  fs::remove(two_streams);
  const struct {
    const char* name;
    std::string upload;
    long refused_rate;  // 0: it converts
  } cases[] = {
      {"20 KB at 1 Hz", declaring_rate(speech, 1, 20000), 1},
      {"at 4000 Hz", declaring_rate(speech, 4000, speech.size()), 4000},
      {"at 7999 Hz", declaring_rate(speech, 7999, speech.size()), 7999},
      {"a second stream at 4000 Hz", two_rates, 4000},
      {"at 8000 Hz", read_file(fixtures_ / "speech-8k.wav"), 0},
      {"at 8000 Hz declared", declaring_rate(speech, 8000, speech.size()), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    ASSERT_TRUE(write_temporary_wav(c.upload, path));
    std::string reason;
    std::string cause;
    const bool converted = convert_upload_to_wav(path, conversion_options{}, reason, cause);
    EXPECT_EQ(converted, c.refused_rate == 0) << reason << " " << cause;
    if (c.refused_rate != 0) {
      const std::string rate = std::to_string(c.refused_rate);
      EXPECT_EQ(reason, "The audio's sample rate of " + rate + " Hz is below 8000 Hz.");
      EXPECT_NE(cause.find(rate + " Hz"), std::string::npos) << cause;
      EXPECT_EQ(read_file(path), c.upload) << "nothing was converted";
      EXPECT_FALSE(fs::exists(path + "_temp.wav"));
    }
    fs::remove(path);
  }
}

// The output name can be guessed by anyone who sees the upload's name; whatever is found there
// is neither written through nor removed.
TEST_F(Conversion, ForeignOutputNameIsNotUsed) {
  const fs::path victim = fixtures_ / "victim.txt";
  write_file(victim, "keep me");
  std::string path;
  ASSERT_TRUE(write_temporary_wav(read_file(speech_path), path));
  fs::create_symlink(victim, path + "_temp.wav");

  std::string reason;
  std::string cause;
  EXPECT_FALSE(convert_upload_to_wav(path, conversion_options{}, reason, cause));
  EXPECT_EQ(reason, conversion_failed);
  EXPECT_NE(cause.find("cannot create"), std::string::npos) << cause;
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_TRUE(fs::is_symlink(path + "_temp.wav"));
  fs::remove(path + "_temp.wav");
  fs::remove(path);
}

TEST_F(Conversion, TemporaryFileHoldsTheUploadPrivately) {
  std::string content;
  for (int i = 0; i < 512; ++i) content.push_back(static_cast<char>(i));  // zero bytes, CR, LF
  std::string first;
  std::string second;
  ASSERT_TRUE(write_temporary_wav(content, first));
  ASSERT_TRUE(write_temporary_wav("", second));
  EXPECT_NE(first, second);
  for (const std::string& path : {first, second}) {
    EXPECT_EQ(fs::path(path).parent_path(), tmpdir_);
    EXPECT_EQ(fs::path(path).extension(), ".wav");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(read_file(first), content);
  EXPECT_EQ(read_file(second), "");
  fs::remove(first);
  fs::remove(second);
}

TEST_F(Conversion, NoTemporaryFileInAMissingFolder) {
  setenv("TMPDIR", (tmpdir_ / "missing").c_str(), 1);
  std::string path = "unchanged";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(write_temporary_wav("data", path));
  const std::string message = testing::internal::GetCapturedStderr();
  EXPECT_EQ(path, "unchanged");
  EXPECT_EQ(message.rfind("write_temporary_wav: ", 0), 0u) << message;
  EXPECT_EQ(message.find('\n'), message.size() - 1) << "one line: " << message;
}

// Uploads that are lists of other files: each would have ffmpeg read a file of the server (the
// answer would be that file's transcript) or, as a live playlist, re-read itself forever. Each
// is refused at once, the same whether the file it names exists or not, and ffmpeg's reason
// is kept for the console.
TEST_F(Conversion, PlaylistsReadNothingButTheUpload) {
  // The segment lies beside the upload folder, where "../" from an upload leads.
  const fs::path uploads = tmpdir_ / "uploads";
  fs::create_directory(uploads);
  setenv("TMPDIR", uploads.c_str(), 1);
  const fs::path segment = tmpdir_ / "segment.ts";
  fs::copy_file(fixtures_ / "speech.ts", segment);
  const std::string absolute = segment.string();
  const std::string missing = (tmpdir_ / "missing.ts").string();
  auto playlist = [](const std::string& target, bool live) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:" + std::string(live ? "1" : "10") +
           "\n#EXTINF:" + (live ? "1" : "10") + ",\n" + target + "\n" +
           (live ? "" : "#EXT-X-ENDLIST\n");
  };
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"live playlist", playlist(absolute, true)},
      {"playlist of a server file", playlist(absolute, false)},
      {"playlist through the file protocol", playlist("file:" + absolute, false)},
      {"playlist with a relative path", playlist("../segment.ts", false)},
      {"playlist of a missing file", playlist(missing, false)},
      {"playlist of a URL", playlist("http://127.0.0.1:9/segment.ts", false)},
      {"concat list", "ffconcat version 1.0\nfile " + absolute + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    ASSERT_TRUE(write_temporary_wav(c.content, path));
    conversion_options options;
    options.time_limit_s = 60;  // a backstop: refusal comes long before
    std::string reason;
    std::string cause;
    EXPECT_FALSE(convert_upload_to_wav(path, options, reason, cause));
    EXPECT_EQ(reason, conversion_failed);
    EXPECT_NE(cause.find("not on whitelist"), std::string::npos) << cause;
    EXPECT_EQ(read_file(path), c.content);
    EXPECT_FALSE(fs::exists(path + "_temp.wav"));
    fs::remove(path);
  }
  fs::remove(segment);
  fs::remove(uploads);
}

// A conversion that does not end is stopped at the time limit, with SIGKILL: this stand-in
// for ffmpeg ignores SIGTERM, and a program it started holds the output pipe open.
TEST_F(Conversion, TimeLimitKillsAConversionThatDoesNotEnd) {
  const fs::path bin = tmpdir_ / "bin";
  fs::create_directory(bin);
  const fs::path pids = bin / "ffmpeg.pids";
  write_file(
      bin / "ffmpeg",
      "#!/bin/sh\ntrap '' TERM\nsleep 600 &\necho $$ $! > \"$0.pids\"\necho stuck >&2\nwait\n");
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  const char* old_path = getenv("PATH");
  const std::string saved_path = old_path != nullptr ? old_path : "";
  setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);

  std::string path;
  ASSERT_TRUE(write_temporary_wav(read_file(speech_path), path));
  conversion_options options;
  options.time_limit_s = 1;
  std::string reason;
  std::string cause;
  const auto started = std::chrono::steady_clock::now();
  const bool converted = convert_upload_to_wav(path, options, reason, cause);
  const auto took = std::chrono::steady_clock::now() - started;
  setenv("PATH", saved_path.c_str(), 1);

  EXPECT_FALSE(converted);
  EXPECT_EQ(reason, conversion_failed);
  EXPECT_EQ(cause, "ffmpeg ran longer than 1 s and was killed");
  EXPECT_LT(took, std::chrono::seconds(30)) << "well after the limit of 1 s";
  // The stand-in and the program it started are both gone.
  std::ifstream pid_file(pids);
  pid_t script = 0;
  pid_t child = 0;
  ASSERT_TRUE(pid_file >> script >> child);
  for (int i = 0; i < 100 && kill(child, 0) == 0; ++i) usleep(20000);
  EXPECT_NE(kill(script, 0), 0);
  EXPECT_NE(kill(child, 0), 0) << "the group was not killed";
  EXPECT_FALSE(fs::exists(path + "_temp.wav"));
  fs::remove(path);
  fs::remove_all(bin);
}

// Three hours of silence pack into about 2 MB of FLAC; converted whole they would be a 330 MB
// file. With a limit, ffmpeg writes one second past it and no more, which read_wav_within
// then finds too long; audio within the limit converts whole.
TEST_F(Conversion, DurationLimitBoundsTheConvertedFile) {
  const fs::path silence = tmpdir_ / "silence.flac";
  ASSERT_TRUE(
      run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                   "anullsrc=r=16000:cl=mono", "-t", "10800", "-c:a", "flac", silence.string()}));
  const std::string three_hours = read_file(silence);
  fs::remove(silence);
  ASSERT_LT(three_hours.size(), 4u << 20);
  const std::string speech = read_file(speech_path);  // 3.0 s

  const struct {
    const char* name;
    const std::string& upload;
    int32_t max_duration_s;
    wav_result read;
    uintmax_t max_data;  // bytes of samples in the converted file
  } cases[] = {
      {"three hours against one minute", three_hours, 60, wav_result::too_long, 61 * 32000},
      {"speech against one second", speech, 1, wav_result::too_long, 2 * 32000},
      {"speech within four seconds", speech, 4, wav_result::loaded, 4 * 32000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    ASSERT_TRUE(write_temporary_wav(c.upload, path));
    conversion_options options;
    options.max_duration_s = c.max_duration_s;
    std::string reason;
    std::string cause;
    ASSERT_TRUE(convert_upload_to_wav(path, options, reason, cause)) << cause;
    EXPECT_LE(fs::file_size(path), c.max_data + 1024) << "1 KB for the header and its tags";
    std::vector<float> samples;
    std::vector<std::vector<float>> channels;
    EXPECT_EQ(
        read_wav_within(path, int64_t{c.max_duration_s} * 16000, samples, channels, false, false),
        c.read);
    fs::remove(path);
  }
}

// ffmpeg's banner and log reach the console only when asked for; its errors are kept either way.
TEST_F(Conversion, LogOnlyWhenAsked) {
  for (bool show_log : {false, true}) {
    SCOPED_TRACE(show_log ? "shown" : "quiet");
    conversion_options options;
    options.show_log = show_log;
    std::string path;
    ASSERT_TRUE(write_temporary_wav(read_file(fixtures_ / "speech.mp3"), path));
    std::string reason;
    std::string cause;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(convert_upload_to_wav(path, options, reason, cause));
    const std::string converted_log = testing::internal::GetCapturedStdout();
    fs::remove(path);

    ASSERT_TRUE(write_temporary_wav("no audio here", path));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(convert_upload_to_wav(path, options, reason, cause));
    const std::string failed_log = testing::internal::GetCapturedStdout();
    EXPECT_NE(cause.find(path + ": Invalid data found when processing input"), std::string::npos)
        << cause;
    fs::remove(path);

    if (show_log) {
      EXPECT_NE(converted_log.find("ffmpeg version"), std::string::npos) << converted_log;
      EXPECT_NE(converted_log.find("Stream mapping:"), std::string::npos) << converted_log;
      EXPECT_NE(failed_log.find("Invalid data found"), std::string::npos) << failed_log;
    } else {
      EXPECT_EQ(converted_log, "");
      EXPECT_EQ(failed_log, "");
    }
  }
}

TEST(RunProgram, RunsArgumentVectorsWithoutAShell) {
  struct {
    const char* name;
    std::vector<std::string> args;
    bool succeeded;
    const char* output;  // what reaches standard output; standard error stays empty
  } cases[] = {
      {"status 0", {"true"}, true, ""},
      {"status 1", {"false"}, false, ""},
      {"status 3", {"sh", "-c", "exit 3"}, false, ""},
      {"killed by a signal", {"sh", "-c", "kill -9 $$"}, false, ""},
      {"missing program", {"velmora-no-such-program"}, false, ""},
      {"no program", {}, false, ""},
      {"both streams to standard output",
       {"sh", "-c", "echo to-out; echo to-err >&2"},
       true,
       "to-out\nto-err\n"},
      {"arguments arrive verbatim",
       {"sh", "-c", "printf '%s|' \"$@\"", "sh", "two words", "\"quoted\"", "$(x); y", ""},
       true,
       "two words|\"quoted\"|$(x); y||"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool succeeded = run_program(c.args);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(succeeded, c.succeeded) << c.name;
    EXPECT_EQ(out, c.output) << c.name;
    EXPECT_EQ(err, "") << c.name;
  }
}

TEST(RunProgram, TimeLimitAndQuietOutput) {
  struct {
    const char* name;
    std::vector<std::string> args;
    int32_t time_limit_ms;
    bool succeeded;
    bool timed_out;
    const char* closing_lines;
  } cases[] = {
      {"ends in time",
       {"sh", "-c", "echo one; echo two >&2; echo three"},
       60000,
       true,
       false,
       "two / three"},
      {"unfinished last line and carriage returns",
       {"sh", "-c", "printf 'a\\rb\\r\\n\\nc'"},
       0,
       true,
       false,
       "b / c"},
      {"failure keeps its words",
       {"sh", "-c", "echo no such input >&2; exit 1"},
       0,
       false,
       false,
       "no such input"},
      {"silent signal", {"sh", "-c", "kill -9 $$"}, 0, false, false, "sh was ended by signal 9"},
      {"missing program",
       {"velmora-no-such-program"},
       0,
       false,
       false,
       "velmora-no-such-program: No such file or directory"},
      {"past the limit",
       {"sh", "-c", "trap '' TERM; echo started; sleep 60"},
       300,
       false,
       true,
       "sh ran longer than 300 ms and was killed"},
      // The program is gone; what it left behind holding the pipe is not waited for.
      {"leftover holds the pipe", {"sh", "-c", "sleep 60 & echo done"}, 0, true, false, "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_options options;
    options.time_limit_ms = c.time_limit_ms;
    options.echo_output = false;
    testing::internal::CaptureStdout();
    const auto started = std::chrono::steady_clock::now();
    const run_outcome outcome = run_program(c.args, options);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing echoed";
    EXPECT_EQ(outcome.succeeded, c.succeeded);
    EXPECT_EQ(outcome.timed_out, c.timed_out);
    EXPECT_EQ(outcome.closing_lines, c.closing_lines);
    EXPECT_LT(took, std::chrono::seconds(30)) << "well before the programs' own sleeps end";
  }
}

}  // namespace
