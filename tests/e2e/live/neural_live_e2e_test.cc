// Live transcription on the neural model, end to end: the built server serving the model
// folder that ctest's fetch step made (VELMORA_WAV2VEC2_MODEL), and live_client.py streaming the
// LibriVox clips, each followed by a pause, at four times their pace: partials while each clip
// is spoken, then its result, in the same protocol as with pocketsphinx, and the words right.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/librivox.h"
#include "tests/support/live_client_run.h"
#include "tests/support/running_server.h"
#include "tests/support/temp_files.h"

namespace {

TEST(NeuralLive, TheClipsAtFourTimesTheirPaceShowPartialsBeforeEachResult) {
  const char* folder = std::getenv("VELMORA_WAV2VEC2_MODEL");
  ASSERT_NE(folder, nullptr) << "ctest's fetch step sets VELMORA_WAV2VEC2_MODEL";
  const std::string scratch = make_temp_dir("velmora-neural-live-");
  ASSERT_FALSE(scratch.empty());
  const std::string join_path = scratch + "/join.wav";
  ASSERT_TRUE(write_file(join_path, librivox_join(1)));  // every clip once, a pause after each
  std::vector<std::string> reference;
  for (const librivox_clip& clip : librivox_clips()) {
    for (const std::string& w : words_of(clip.transcript)) reference.push_back(w);
  }

  running_server server({"-m", folder, "-t", "1", "--max-live", "1"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  live_options options;
  options.audio = join_path;
  options.flags = {"--pace", "4", "--chunk-ms", "100"};
  const live_session s = run_live_client(server.process.port, options);
  remove_tree(scratch);
  ASSERT_TRUE(s.opened) << describe(s);
  EXPECT_EQ(s.close_code, 1000) << describe(s);
  EXPECT_EQ(protocol_problems(s), "") << describe(s);

  const spoken_results spoken = spoken_results_of(s);
  EXPECT_EQ(spoken.without_partial, "") << "results with no partial before them";
  EXPECT_GE(spoken.count, 5) << "the pause after each clip ends its utterance\n" << describe(s);
  const size_t errors = word_errors(reference, words_of(result_text(s)));
  std::cout << spoken.count << " results, " << errors << " of " << reference.size()
            << " words wrong: " << result_text(s) << "\n";
  // As the file answer: at most 6 % of the words wrong.
  EXPECT_LE(errors, reference.size() * 6 / 100) << result_text(s);
}

}  // namespace
