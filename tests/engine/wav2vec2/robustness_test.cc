// The robustness set (bench/robustness-set: the LibriVox clips, sphinxtrain's sa1 and
// alsa-utils' channel names, each as recorded, slowed, sped up and with noise added) through
// velmora.h on the neural model and on the shipped pocketsphinx model in the same run: on every
// perturbed copy the neural model makes fewer errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "engine/velmora.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/librivox.h"
#include "tests/support/robustness_set.h"
#include "tests/support/temp_files.h"

namespace {

struct tally {
  size_t errors = 0;
  size_t words = 0;
};

// Word errors per perturbation over every set, of one model.
std::map<std::string, tally> errors_by_perturbation(velmora_context* ctx,
                                                    const std::vector<robustness_recording>& set,
                                                    const char* model) {
  std::map<std::string, tally> by;
  std::vector<segment_snapshot> segments;
  for (const robustness_recording& r : set) {
    EXPECT_EQ(0, transcribe(ctx, params_with_threads(4), read_samples(r.path), &segments))
        << r.path;
    std::string text;
    for (const segment_snapshot& s : segments) text += s.text;
    const size_t e = word_errors(r.reference, words_of(text));
    by[r.perturbation].errors += e;
    by[r.perturbation].words += r.reference.size();
    if (e > 0)
      std::printf("%s %s %s: %zu errors:%s\n", model, r.set.c_str(), r.perturbation.c_str(), e,
                  text.c_str());
  }
  return by;
}

TEST(NeuralRobustness, EveryPerturbationHasFewerErrorsThanWithPocketsphinx) {
  const char* folder = std::getenv("VELMORA_WAV2VEC2_MODEL");
  ASSERT_NE(folder, nullptr) << "ctest's fetch step sets VELMORA_WAV2VEC2_MODEL";
  velmora_context_params params = velmora_context_default_params();
  params.n_decoders = 4;
  velmora_context* neural = velmora_init_from_file_with_params(folder, params);
  ASSERT_NE(neural, nullptr) << folder << " does not load (the fetch step failed?)";

  const std::string dir = make_temp_dir("velmora-robustness-");
  ASSERT_FALSE(dir.empty());
  const std::vector<robustness_recording> set = make_robustness_set(dir);
  ASSERT_EQ(set.size(), 4u * (5 + 1 + 8)) << "every recording in four forms";
  const auto ours = errors_by_perturbation(neural, set, "wav2vec2");
  const auto before = errors_by_perturbation(shared_context(), set, "pocketsphinx");
  velmora_free(neural);
  remove_tree(dir);

  for (const char* perturbation : {"clean", "slow", "fast", "noise"}) {
    ASSERT_EQ(ours.count(perturbation), 1u) << perturbation;
    const tally& n = ours.at(perturbation);
    const tally& p = before.at(perturbation);
    std::printf("%-6s %3zu words: wav2vec2 %3zu errors (%4.1f %%), pocketsphinx %3zu (%4.1f %%)\n",
                perturbation, n.words, n.errors, 100.0 * n.errors / n.words, p.errors,
                100.0 * p.errors / p.words);
    EXPECT_LT(n.errors, p.errors) << perturbation;
  }
}

}  // namespace
