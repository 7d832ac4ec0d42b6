#include "audio/conversion.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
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
    struct {
      const char* name;
      std::vector<std::string> options;
    } encodings[] = {
        {"speech.mp3", {"-c:a", "libmp3lame", "-b:a", "48k"}},
        {"speech.ogg", {"-c:a", "libvorbis"}},
        {"speech.flac", {"-c:a", "flac"}},
        {"speech-44k-stereo.wav", {"-ar", "44100", "-ac", "2", "-c:a", "pcm_s16le"}},
    };
    for (const auto& e : encodings) {
      std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel",
                                       "error",  "-i",       speech_path};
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
      {"speech.flac", true}, {"speech.mp3", false},
      {"speech.ogg", false}, {"speech-44k-stereo.wav", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::string path;
    ASSERT_TRUE(write_temporary_wav(read_file(fixtures_ / c.fixture), path));
    std::string reason = "untouched";
    EXPECT_TRUE(convert_upload_to_wav(path, reason));
    EXPECT_EQ(reason, "untouched");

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
  } cases[] = {
      {"undecodable upload", "this is not audio at all\n", saved_path},
      {"empty upload", "", saved_path},
      {"no ffmpeg on PATH", read_file(speech_path), empty_path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    ASSERT_TRUE(write_temporary_wav(c.content, path));
    setenv("PATH", c.search_path.c_str(), 1);
    std::string reason;
    const bool converted = convert_upload_to_wav(path, reason);
    setenv("PATH", saved_path.c_str(), 1);
    EXPECT_FALSE(converted);
    EXPECT_EQ(reason, conversion_failed);
    EXPECT_EQ(read_file(path), c.content) << "the upload stays in place";
    EXPECT_FALSE(fs::exists(path + "_temp.wav"));
    EXPECT_EQ(std::remove(path.c_str()), 0);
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
  EXPECT_FALSE(convert_upload_to_wav(path, reason));
  EXPECT_EQ(reason, conversion_failed);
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

}  // namespace
