// The test helpers themselves: a broken helper would make every end-to-end test lie.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/librivox.h"
#include "tests/support/program_runner.h"
#include "tests/support/temp_files.h"

// The cat in the script ends only when its input reaches end of file, so this also checks that
// run_captured closes the pipe after writing. Its echo follows "out" on the same stream, giving
// "outtyped".
TEST(RunCaptured, SeparatesStreamsAndReportsStatus) {
  program_run run;
  run.args = {"sh", "-c", "printf out; printf err >&2; cat; exit 7"};
  run.input = "typed";
  const program_result result = run_captured(run);
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 7);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.out, "outtyped");
  EXPECT_EQ(result.err, "err");
}

TEST(RunCaptured, PassesEnvironmentAndWorkingDirectory) {
  const std::string dir = make_temp_dir("velmora-support-");
  ASSERT_FALSE(dir.empty());
  program_run run;
  run.args = {"sh", "-c", "printf '%s|%s' \"$VELMORA_PROBE\" \"$(pwd -P)\""};
  // The second entry replaces the first in merged_environment, so the shell sees "two".
  run.env = {"VELMORA_PROBE=one", "VELMORA_PROBE=two"};
  run.working_dir = dir;
  const program_result result = run_captured(run);
  // pwd -P prints the path with symbolic links resolved, so the expected path needs canonical as
  // well.
  EXPECT_EQ(result.out, "two|" + std::filesystem::canonical(dir).string());
  remove_tree(dir);
  EXPECT_FALSE(path_exists(dir));
}

TEST(RunCaptured, KillsAtTheTimeLimitAndReportsMissingPrograms) {
  program_run slow;
  slow.args = {"sleep", "60"};
  slow.time_limit_s = 1;
  const program_result killed = run_captured(slow);
  EXPECT_TRUE(killed.timed_out);
  // The signal is SIGKILL, sent by run_captured after one second, long before sleep would end.
  EXPECT_EQ(killed.signal, 9);

  program_run missing;
  missing.args = {"velmora-no-such-program"};
  // The fork succeeds and exec fails in the child, so the failure arrives as exit status 127.
  EXPECT_EQ(run_captured(missing).exit_status, 127);
}

TEST(Librivox, ListsEveryRecordingWithItsTranscript) {
  const std::vector<librivox_clip> clips = librivox_clips();
  ASSERT_EQ(clips.size(), 5u);
  for (const librivox_clip& clip : clips) {
    EXPECT_TRUE(path_exists(clip.path)) << clip.path;
    EXPECT_EQ(clip.transcript.find('<'), std::string::npos) << clip.transcript;
  }
  EXPECT_EQ(librivox_clip_named("0880").transcript, "he was not an ill disposed young man");
}

// The ratio is matched words over reference words: "he was" covers 2 of 8, giving 0.25, and in "d
// c b a" only one of four words can match in order. An empty reference expects 1.0.
TEST(WordMatch, CountsReferenceWordsReproducedInOrder) {
  struct {
    const char* reference;
    const char* hypothesis;
    double ratio;
  } cases[] = {
      {"he was not an ill disposed young man", " He was not an ill-disposed young man.", 1.0},
      {"he was not an ill disposed young man", "[00:00:00.000 --> 00:00:02.000]  he was", 0.25},
      {"a b c d", "d c b a", 0.25},
      {"a b", "", 0.0},
      {"", "anything", 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(word_match_ratio(words_of(c.reference), words_of(c.hypothesis)), c.ratio)
        << c.reference << " / " << c.hypothesis;
  }
}
