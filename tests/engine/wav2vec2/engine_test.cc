// facebook/wav2vec2-base-960h through velmora.h, as every caller of the engine meets it: a model
// folder loaded as a model, what it reports, the LibriVox clips and their join transcribed with
// few words wrong, long speech cut into windows the model takes, the same answer whatever the
// thread count, and live sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/recogniser.h"
#include "engine/velmora.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/librivox.h"

namespace {

// At most this share of the reference words wrong: the model card's greedy error rate is 3.4 %
// on LibriSpeech's clean test set.
constexpr double kMaxWordErrorRate = 0.06;

std::string model_folder() {
  const char* folder = std::getenv("VELMORA_WAV2VEC2_MODEL");
  return folder == nullptr ? std::string() : folder;
}

// The neural model with four decoders, loaded once; null (and the test fails) when the
// fixture step left no folder.
velmora_context* neural_context() {
  static velmora_context* ctx = [] {
    velmora_context_params params = velmora_context_default_params();
    params.n_decoders = 4;
    velmora_context* c = velmora_init_from_file_with_params(model_folder().c_str(), params);
    if (c != nullptr) std::atexit([] { velmora_free(neural_context()); });
    return c;
  }();
  return ctx;
}

#define ASSERT_MODEL_LOADED()                                                                      \
  ASSERT_NE(neural_context(), nullptr) << "VELMORA_WAV2VEC2_MODEL='" << model_folder()             \
                                       << "' does not load (ctest's fetch step makes it; when it " \
                                          "failed, the hub cannot be reached)"

std::string text_of(const std::vector<segment_snapshot>& segments) {
  std::string text;
  for (const segment_snapshot& s : segments) text += s.text;
  return text;
}

size_t errors_in(const std::vector<std::string>& reference,
                 const std::vector<segment_snapshot>& segments) {
  return word_errors(reference, words_of(text_of(segments)));
}

TEST(NeuralEngine, AFolderIsAModelThatReportsItsKind) {
  ASSERT_MODEL_LOADED();
  const velmora_model_info loaded = velmora_get_model_info(neural_context());
  EXPECT_STREQ(loaded.kind, "wav2vec2");
  EXPECT_EQ(loaded.sample_rate, VELMORA_SAMPLE_RATE);
  EXPECT_TRUE(loaded.shares_weights);
  // base-960h: 94.4 million parameters as floats (361 MiB), one copy whatever the decoders.
  EXPECT_GT(loaded.weights_bytes, int64_t{355} << 20);
  EXPECT_LT(loaded.weights_bytes, int64_t{365} << 20);
  // The scratch of a 32 s window, a fraction of the weights.
  EXPECT_GT(loaded.decoder_bytes, int64_t{20} << 20);
  EXPECT_LT(loaded.decoder_bytes, loaded.weights_bytes / 4);
  EXPECT_GE(loaded.max_decoders, 4);
  EXPECT_EQ(loaded.live_behaviour, VELMORA_LIVE_REDECODED_WINDOW);
  EXPECT_EQ(loaded.max_utterance_ms, 30000);
  EXPECT_EQ(loaded.token_meaning, VELMORA_TOKENS_SPELLED);
  EXPECT_EQ(velmora_token_eot(neural_context()), velmora::kSpelledEot);

  // What the folder says before it is loaded is what the loaded model reports.
  const velmora_model_info described = velmora_model_file_info(model_folder().c_str());
  EXPECT_STREQ(described.kind, loaded.kind);
  EXPECT_EQ(described.decoder_bytes, loaded.decoder_bytes);
  EXPECT_EQ(described.weights_bytes, loaded.weights_bytes);
  EXPECT_EQ(described.shares_weights, loaded.shares_weights);
  EXPECT_EQ(described.max_decoders, loaded.max_decoders);
  EXPECT_EQ(described.live_behaviour, loaded.live_behaviour);
  EXPECT_EQ(described.max_utterance_ms, loaded.max_utterance_ms);
  EXPECT_EQ(described.token_meaning, loaded.token_meaning);

  // The system line names both recognisers this build loads.
  const std::string system = velmora_print_system_info();
  EXPECT_NE(system.find("pocketsphinx"), std::string::npos) << system;
  EXPECT_NE(system.find("wav2vec2 oneDNN "), std::string::npos) << system;
}

TEST(NeuralEngine, TheClipsAndTheirJoinHaveFewWordsWrong) {
  ASSERT_MODEL_LOADED();
  velmora_context* ctx = neural_context();
  size_t errors = 0, words = 0;
  std::vector<segment_snapshot> segments;
  for (const librivox_clip& clip : librivox_clips()) {
    const std::vector<float> samples = read_samples(clip.path);
    ASSERT_EQ(0, transcribe(ctx, params_with_threads(1), samples, &segments));
    expect_invariants(ctx, segments, 0, static_cast<int64_t>(samples.size()) / kSamplesPerUnit);
    const std::vector<std::string> reference = words_of(clip.transcript);
    errors += errors_in(reference, segments);
    words += reference.size();
    std::cout << clip.id << ":" << text_of(segments) << "\n";
  }
  ASSERT_EQ(words, 71u) << "the five clips of pocketsphinx-testdata";
  EXPECT_LE(static_cast<double>(errors) / words, kMaxWordErrorRate) << errors << " of " << words;

  const joined_clips& join = joined();
  ASSERT_EQ(0, transcribe(ctx, params_with_threads(4), join.samples, &segments));
  expect_invariants(ctx, segments, 0, static_cast<int64_t>(join.samples.size()) / kSamplesPerUnit);
  std::vector<std::string> reference;
  for (const librivox_clip& clip : join.clips)
    for (const std::string& w : words_of(clip.transcript)) reference.push_back(w);
  const size_t join_errors = errors_in(reference, segments);
  EXPECT_LE(static_cast<double>(join_errors) / reference.size(), kMaxWordErrorRate)
      << join_errors << " of " << reference.size() << ":" << text_of(segments);
  // A word's id is its text's, the same wherever it stands; its times lie inside its clip.
  for (const segment_snapshot& s : segments) {
    for (const token_snapshot& t : s.tokens) {
      EXPECT_EQ(t.data.token_id, velmora::spelled_word_id(t.text.substr(1))) << t.text;
      const auto clip = std::upper_bound(join.starts.begin(), join.starts.end(), t.data.token_t0);
      ASSERT_NE(clip, join.starts.begin()) << t.text << " before the first clip";
      EXPECT_LE(t.data.token_t1, join.ends[clip - join.starts.begin() - 1] + 25) << t.text;
    }
  }
}

TEST(NeuralEngine, SpeechWithoutPausesIsCutIntoWindowsOfAtMostThirtySeconds) {
  ASSERT_MODEL_LOADED();
  // The clips back to back without their pauses, three rounds: 74 s that the engine must cut
  // where it finds no pause, each window normalised on its own. A window past the model's limit
  // would fail the run.
  std::vector<float> samples;
  std::vector<std::string> reference;
  for (int round = 0; round < 3; ++round) {
    for (const librivox_clip& clip : librivox_clips()) {
      const std::vector<float> s = read_samples(clip.path);
      samples.insert(samples.end(), s.begin(), s.end());
      for (const std::string& w : words_of(clip.transcript)) reference.push_back(w);
    }
  }
  std::vector<segment_snapshot> segments;
  ASSERT_EQ(0, transcribe(neural_context(), params_with_threads(4), samples, &segments));
  ASSERT_GE(segments.size(), 3u) << "at least three windows for 74 s";
  for (const segment_snapshot& s : segments) {
    EXPECT_LE(s.t1 - s.t0, 3000) << s.text;
  }
  // A cut may fall inside a word: a few errors more than the clips alone make.
  const size_t errors = errors_in(reference, segments);
  EXPECT_LE(static_cast<double>(errors) / reference.size(), 2 * kMaxWordErrorRate)
      << errors << " of " << reference.size() << ":" << text_of(segments);
}

TEST(NeuralEngine, EachWindowIsNormalisedOnItsOwn) {
  ASSERT_MODEL_LOADED();
  // A quiet copy of a clip holds the same words: the window's mean and variance are taken out
  // before the model hears it, as it was trained.
  const librivox_clip clip = librivox_clip_named("0880");
  const std::vector<float> loud = read_samples(clip.path);
  std::vector<float> quiet = loud;
  for (float& x : quiet) x *= 0.25f;
  std::vector<segment_snapshot> as_recorded, quieter;
  ASSERT_EQ(0, transcribe(neural_context(), params_with_threads(1), loud, &as_recorded));
  ASSERT_EQ(0, transcribe(neural_context(), params_with_threads(1), quiet, &quieter));
  EXPECT_EQ(words_of(text_of(as_recorded)), words_of(clip.transcript));
  EXPECT_EQ(words_of(text_of(quieter)), words_of(text_of(as_recorded)));
}

// sphinxtrain's sa1, which greedy decoding hears as "...greasy washwater...": the model runs the
// two words together, and the beam search's word model, which knows "wash" and "water" but not
// "washwater", splits them (bench/results.md, "Beam search").
constexpr const char kSa1[] = "/usr/lib/x86_64-linux-gnu/sphinxtrain/python/cmusphinx/test/sa1.wav";
constexpr const char kSa1Words[] = "she had your dark suit in greasy wash water all year";

bool holds_run(const std::vector<std::string>& words, const std::vector<std::string>& run) {
  return std::search(words.begin(), words.end(), run.begin(), run.end()) != words.end();
}

TEST(NeuralEngine, BeamSizeFiveSearchesWithTheWordModel) {
  ASSERT_MODEL_LOADED();
  // As the server's beam_size=5 asks for it.
  velmora_full_params beam = params_with_threads(1);
  beam.sampling_strategy = VELMORA_SAMPLING_BEAM_SEARCH;
  beam.beam_width = 5;
  std::vector<segment_snapshot> segments;

  // A clip that greedy decoding gets right: the search keeps it right.
  const librivox_clip clip = librivox_clip_named("0880");
  const std::vector<float> clip_samples = read_samples(clip.path);
  for (const velmora_full_params& p : {params_with_threads(1), beam}) {
    ASSERT_EQ(0, transcribe(neural_context(), p, clip_samples, &segments));
    EXPECT_EQ(words_of(text_of(segments)), words_of(clip.transcript))
        << "beam_width " << p.beam_width;
    expect_invariants(neural_context(), segments, 0,
                      static_cast<int64_t>(clip_samples.size()) / kSamplesPerUnit);
  }

  // Where the two differ.
  const std::vector<float> sa1 = read_samples(kSa1);
  ASSERT_FALSE(sa1.empty()) << kSa1 << " (sphinxtrain)";
  const std::vector<std::string> reference = words_of(kSa1Words);
  ASSERT_EQ(0, transcribe(neural_context(), params_with_threads(1), sa1, &segments));
  const std::vector<std::string> greedy = words_of(text_of(segments));
  ASSERT_EQ(0, transcribe(neural_context(), beam, sa1, &segments));
  const std::vector<std::string> searched = words_of(text_of(segments));
  expect_invariants(neural_context(), segments, 0,
                    static_cast<int64_t>(sa1.size()) / kSamplesPerUnit);
  EXPECT_TRUE(holds_run(greedy, {"greasy", "washwater"})) << text_of(segments);
  EXPECT_TRUE(holds_run(searched, {"greasy", "wash", "water", "all", "year"})) << text_of(segments);
  EXPECT_LT(word_errors(reference, searched), word_errors(reference, greedy));
}

TEST(NeuralEngine, TheAnswerIsTheSameOnOneThreadAndOnFour) {
  ASSERT_MODEL_LOADED();
  const std::vector<float>& join = joined().samples;
  std::vector<segment_snapshot> one, four;
  ASSERT_EQ(0, transcribe(neural_context(), params_with_threads(1), join, &one));
  ASSERT_EQ(0, transcribe(neural_context(), params_with_threads(4), join, &four));
  ASSERT_GE(one.size(), 5u);
  EXPECT_TRUE(one == four) << text_of(one) << "\n" << text_of(four);
}

TEST(NeuralEngine, ALiveSessionShowsPartialsAndReportsEachUtterance) {
  ASSERT_MODEL_LOADED();
  const joined_clips& join = joined();
  velmora_live* live = velmora_live_begin(neural_context(), velmora_live_default_params());
  ASSERT_NE(live, nullptr);
  // 100 ms at a time, as a client's microphone sends it.
  std::vector<std::string> heard;
  // Each utterance's last partial beside its result: the partials decode a moving window and
  // keep the words before it, so a word lost or repeated where the window moved shows here.
  std::vector<std::string> last_partials, results;
  std::string partial;
  size_t partials_before_result = 0, partials = 0;
  int utterances = 0;
  for (size_t at = 0; at < join.samples.size(); at += 1600) {
    const int n = static_cast<int>(std::min<size_t>(1600, join.samples.size() - at));
    ASSERT_EQ(0, velmora_live_feed(live, join.samples.data() + at, n));
    if (velmora_live_n_ended(live) > 0) {
      const int words = velmora_live_collect(live);
      for (int i = 0; i < words; ++i) {
        const velmora_live_word w = velmora_live_result_word(live, i);
        EXPECT_LE(w.t0, w.t1);
        EXPECT_LE(w.t1 * kSamplesPerUnit, static_cast<int64_t>(at) + n) << "heard before fed";
        heard.push_back(w.word);
        results.push_back(w.word);
      }
      for (const std::string& w : words_of(partial)) last_partials.push_back(w);
      if (partials > 0) ++partials_before_result;
      partials = 0;
      partial.clear();
      ++utterances;
    } else if (*velmora_live_partial(live) != '\0') {
      partial = velmora_live_partial(live);
      ++partials;
    }
  }
  ASSERT_EQ(0, velmora_live_finish(live));
  const int last = velmora_live_collect(live);
  for (int i = 0; i < last; ++i) heard.push_back(velmora_live_result_word(live, i).word);
  velmora_live_free(live);

  std::vector<std::string> reference;
  for (const librivox_clip& clip : join.clips)
    for (const std::string& w : words_of(clip.transcript)) reference.push_back(w);
  EXPECT_GE(utterances, 5) << "one at least for each clip, its second of silence ends it";
  EXPECT_GE(partials_before_result, 4u) << "partials while each clip is spoken";
  const size_t errors = word_errors(reference, heard);
  std::cout << utterances << " utterances, " << partials_before_result << " with partials, "
            << errors << " of " << reference.size() << " words wrong\n";
  EXPECT_LE(static_cast<double>(errors) / reference.size(), kMaxWordErrorRate)
      << errors << " of " << reference.size();
  const size_t partial_errors = word_errors(results, last_partials);
  std::cout << partial_errors << " of the results' " << results.size()
            << " words differ in the last partials\n";
  EXPECT_LE(static_cast<double>(partial_errors) / results.size(), 0.08);
}

TEST(NeuralEngine, ALiveUtteranceWithoutAPauseEndsAtThirtySeconds) {
  ASSERT_MODEL_LOADED();
  // The clips back to back, three rounds (74 s), with pauses too short to end an utterance:
  // the decoder ends each one when it holds 30 s, and the speech goes on in the next.
  std::vector<float> samples;
  for (int round = 0; round < 3; ++round) {
    for (const librivox_clip& clip : librivox_clips()) {
      const std::vector<float> s = read_samples(clip.path);
      samples.insert(samples.end(), s.begin(), s.end());
    }
  }
  velmora_live_params params = velmora_live_default_params();
  params.end_silence_ms = 5000;
  velmora_live* live = velmora_live_begin(neural_context(), params);
  ASSERT_NE(live, nullptr);
  ASSERT_EQ(0, velmora_live_feed(live, samples.data(), static_cast<int>(samples.size())));
  EXPECT_EQ(velmora_live_n_ended(live), 2) << "at 30 s and at 60 s";
  ASSERT_EQ(0, velmora_live_finish(live));
  EXPECT_EQ(velmora_live_n_ended(live), 3);
  const int words = velmora_live_collect(live);
  int64_t previous_end = 0;
  std::string text;
  for (int i = 0; i < words; ++i) {
    const velmora_live_word w = velmora_live_result_word(live, i);
    EXPECT_LE(previous_end, w.t0) << w.word;
    previous_end = w.t1;
    text += std::string(" ") + w.word;
  }
  velmora_live_free(live);
  EXPECT_LE(previous_end * kSamplesPerUnit, static_cast<int64_t>(samples.size()));
  std::vector<std::string> reference;
  for (int round = 0; round < 3; ++round)
    for (const librivox_clip& clip : librivox_clips())
      for (const std::string& w : words_of(clip.transcript)) reference.push_back(w);
  // A cut may fall inside a word.
  const size_t errors = word_errors(reference, words_of(text));
  EXPECT_LE(static_cast<double>(errors) / reference.size(), 2 * kMaxWordErrorRate)
      << errors << " of " << reference.size() << ":" << text;
}

}  // namespace
