// Accuracy on the robustness set that bench/robustness-set makes from what Debian ships (the
// LibriVox clips, sphinxtrain's sa1 and alsa-utils' channel names, each also slowed, sped up
// and with noise added), decoded as a caller of the engine decodes them. The bounds lie at or
// just above what the engine's configuration reaches, and below what it reached before its
// later passes were tuned (bench/results.md has the recogniser's own settings beside it):
// a setting that stops reaching the recogniser, or a segmenter that trims speech, fails them,
// while a change of a word here and there in the transcripts does not.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/velmora.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/librivox.h"
#include "tests/support/robustness_set.h"
#include "tests/support/temp_files.h"

namespace {

struct recording : robustness_recording {
  std::string text;  // what the engine made of it
};

struct tally {
  size_t errors = 0;
  size_t words = 0;
  double percent() const { return words == 0 ? 0 : 100.0 * errors / words; }
};

TEST(Robustness, WordErrorRatesStayWithinTheirBoundsOnEveryPerturbation) {
  const std::string dir = make_temp_dir("velmora-robustness-");
  ASSERT_FALSE(dir.empty());
  std::vector<recording> recordings;
  for (robustness_recording& r : make_robustness_set(dir)) recordings.push_back({std::move(r), ""});
  ASSERT_EQ(recordings.size(), 4u * (5 + 1 + 8)) << "every recording in four forms";

  // Two contexts take turns at the recordings: a caller's default run of each, one at a time.
  velmora_context* second = velmora_init_from_file_with_params(shipped_model_path().c_str(),
                                                               velmora_context_default_params());
  ASSERT_NE(second, nullptr);
  std::atomic<size_t> next{0};
  auto work = [&](velmora_context* ctx) {
    std::vector<segment_snapshot> segments;
    for (size_t k; (k = next.fetch_add(1)) < recordings.size();) {
      recording& r = recordings[k];
      EXPECT_EQ(0, transcribe(ctx, params_with_threads(1), read_samples(r.path), &segments))
          << r.path;
      for (const segment_snapshot& s : segments) r.text += s.text;
    }
  };
  std::thread helper(work, second);
  work(shared_context());
  helper.join();
  velmora_free(second);
  remove_tree(dir);

  std::map<std::string, tally> by_row;  // "set perturbation", and "all perturbation"
  for (const recording& r : recordings) {
    const size_t e = word_errors(r.reference, words_of(r.text));
    for (const std::string& row : {r.set + " " + r.perturbation, "all " + r.perturbation}) {
      by_row[row].errors += e;
      by_row[row].words += r.reference.size();
    }
    if (e > 0) {
      std::printf("%s %s: %zu errors:%s\n", r.set.c_str(), r.perturbation.c_str(), e,
                  r.text.c_str());
    }
  }
  for (const auto& [row, t] : by_row) {
    std::printf("%-14s %3zu errors in %3zu words: %5.1f%%\n", row.c_str(), t.errors, t.words,
                t.percent());
  }

  // Highest word error rates in percent. Errors reached now, with the second pass's wider beam
  // alone and with the recogniser's own settings: clips clean 15, 18 and 21 of 71; all three
  // sets clean 26, 29 and 32 of 98, slowed 35, 35 and 39, sped up 26, 27 and 30, with noise
  // 52, 54 and 54. The slowed and sped-up bounds lie below the recogniser's own settings only.
  const struct {
    const char* row;
    double percent;
  } bounds[] = {
      {"clips clean", 23.0}, {"all clean", 28.0}, {"all slow", 37.0},
      {"all fast", 28.6},    {"all noise", 54.5},
  };
  for (const auto& b : bounds) {
    ASSERT_EQ(by_row.count(b.row), 1u) << b.row;
    EXPECT_LE(by_row[b.row].percent(), b.percent) << b.row;
  }
}

}  // namespace
