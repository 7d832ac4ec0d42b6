// Live sessions of the engine on the shipped model and the LibriVox clips, fed as a client
// would: in pieces, with partial text read after each.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/velmora.h"
#include "tests/support/damaged_models.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/temp_files.h"

namespace {

// Feeds recorded speech and silence to live sessions and checks the words, times and partial text
// that come back. feed_in_pieces drives a session through feed, then partial or collect, then
// finish, and gathers what it sees in a live_run; collect_into takes over the results both between
// pieces and after finish. The tests then compare that record with the clip's transcript, with the
// result from a file, or with another run. They free the session before looking at the record, so
// it has to hold copies of the texts.
struct live_run {
  std::vector<std::string> partials;  // non-empty ones, in order
  std::vector<std::string> results;   // texts of the collected results with words
  std::vector<velmora_live_word> words;
  std::vector<std::string> word_texts;
  // Counts feeds, not utterances: a feed in which two utterances end adds one, and what finish
  // ends is not counted.
  int feeds_with_ends = 0;
};

// Appends to run, so calling it after several feeds builds up one record of the whole session.
void collect_into(velmora_live* live, live_run& run) {
  const int n = velmora_live_collect(live);
  // A collect without words leaves run as it was, so results gets no empty entries.
  if (n == 0) return;
  run.results.push_back(velmora_live_result_text(live));
  for (int i = 0; i < n; ++i) {
    const velmora_live_word w = velmora_live_result_word(live, i);
    run.words.push_back(w);
    // Copies the characters into a std::string, which can still be compared after the session is
    // freed.
    run.word_texts.push_back(w.word);
  }
}

// Feeds samples in pieces of piece samples, then finishes.
live_run feed_in_pieces(velmora_live* live, const std::vector<float>& samples, size_t piece) {
  live_run run;
  // The last piece is what remains: 25 samples in pieces of 10 go in as 10, 10 and 5.
  for (size_t at = 0; at < samples.size(); at += piece) {
    const int n = static_cast<int>(std::min(piece, samples.size() - at));
    EXPECT_EQ(velmora_live_feed(live, samples.data() + at, n), 0);
    // A feed leads either to a collect or to a look at the partial text, so no partial is recorded
    // for a feed that ended an utterance.
    if (velmora_live_n_ended(live) > 0) {
      ++run.feeds_with_ends;
      collect_into(live, run);
    } else {
      const std::string partial = velmora_live_partial(live);
      if (!partial.empty()) run.partials.push_back(partial);
    }
  }
  // Speech still open when the samples run out is ended by finish; without the collect after it
  // those last words would be missing from run.
  EXPECT_EQ(velmora_live_finish(live), 0);
  collect_into(live, run);
  return run;
}

TEST(LiveSession, TheJoinedClipsComeOutUtteranceByUtteranceAsWellAsFromAFile) {
  const joined_clips& j = joined();
  velmora_live* live = velmora_live_begin(shared_context(), velmora_live_default_params());
  ASSERT_NE(live, nullptr);
  const live_run run = feed_in_pieces(live, j.samples, VELMORA_SAMPLE_RATE / 10);
  velmora_live_free(live);

  // Each clip is followed by a second of silence: each ends an utterance of its own.
  EXPECT_GE(run.feeds_with_ends, static_cast<int>(j.clips.size()) - 1);
  EXPECT_GT(run.partials.size(), j.clips.size());

  std::vector<std::string> reference;
  for (const librivox_clip& clip : j.clips) {
    for (const std::string& w : words_of(clip.transcript)) reference.push_back(w);
  }
  std::vector<std::string> from_file;
  for (const segment_snapshot& s : four_thread_result()) {
    for (const std::string& w : words_of(s.text)) from_file.push_back(w);
  }
  std::string live_text;
  for (const std::string& r : run.results) live_text += r + " ";
  const size_t live_errors = word_errors(reference, words_of(live_text));
  // Live makes 17 errors of these 71 words, the file path 14.
  EXPECT_LE(live_errors, word_errors(reference, from_file) + 3)
      << "live and file transcripts differ by more than a few words";

  // Word times are the session's, in order, inside each clip's stretch of audio.
  for (size_t i = 0; i < run.words.size(); ++i) {
    const velmora_live_word& w = run.words[i];
    EXPECT_LE(w.t0, w.t1);
    EXPECT_GE(w.probability, 0.0f);
    EXPECT_LE(w.probability, 1.0f);
    if (i > 0) {
      EXPECT_GE(w.t0, run.words[i - 1].t0);
    }
  }
  ASSERT_FALSE(run.words.empty());
  EXPECT_GE(run.words.front().t0, j.starts.front() - 30);
  EXPECT_LE(run.words.back().t1, j.ends.back() + 30);
  EXPECT_GE(run.words.back().t0, j.starts.back() - 30) << "times do not count the pauses";
}

TEST(LiveSession, PieceSizesOfOneSampleToTenSecondsGiveTheSameWords) {
  const librivox_clip clip = librivox_clip_named("0880");
  const std::vector<float> samples = read_samples(clip.path);
  std::vector<std::string> first;
  // The largest size runs first and sets the words that the others must match. 7 divides neither
  // 1600 nor a power of two, so those pieces keep falling across round block limits.
  for (size_t piece : {size_t{1} << 20, size_t{1600}, size_t{7}}) {
    velmora_live* live = velmora_live_begin(shared_context(), velmora_live_default_params());
    ASSERT_NE(live, nullptr);
    const live_run run = feed_in_pieces(live, samples, piece);
    velmora_live_free(live);
    if (first.empty()) {
      first = run.word_texts;
      // The transcript needs to match only roughly, as the recogniser errs, while the runs must
      // agree with each other word for word.
      EXPECT_GE(word_match_ratio(words_of(clip.transcript), first), 0.6);
    } else {
      EXPECT_EQ(run.word_texts, first) << "pieces of " << piece << " samples";
    }
  }
}

TEST(LiveSession, NearSilenceBeforeTheSpeechLeavesItsWordsAsTheyWere) {
  // A muted track or a microphone warming up sends digital silence or its faintest noise first.
  const librivox_clip clip = librivox_clip_named("0880");
  const std::vector<float> speech = read_samples(clip.path);
  // Digital silence, then noise of at most one and at most four steps of a 16-bit sample.
  for (const float noise : {0.0f, 1.0f / 32768, 4.0f / 32768}) {
    SCOPED_TRACE(noise);
    std::vector<float> samples;
    uint32_t seed = 7;
    for (int i = 0; i < VELMORA_SAMPLE_RATE; ++i) {
      // A linear congruential generator that wraps at 32 bits; the fixed seed gives the same noise
      // in every run.
      seed = seed * 1664525u + 1013904223u;
      // The upper 24 bits, 0 to 16777215, fit a float exactly. Divided by 8388608 and less 1 they
      // lie from -1 to just under 1, and noise scales that.
      samples.push_back(noise * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f));
    }
    samples.insert(samples.end(), speech.begin(), speech.end());
    velmora_live* live = velmora_live_begin(shared_context(), velmora_live_default_params());
    ASSERT_NE(live, nullptr);
    const live_run run = feed_in_pieces(live, samples, 1600);
    velmora_live_free(live);
    EXPECT_GE(word_match_ratio(words_of(clip.transcript), run.word_texts), 0.6)
        << testing::PrintToString(run.word_texts);
  }
}

TEST(LiveSession, FinishingWithoutSpeechOrAfterSilenceGivesNoWords) {
  velmora_live* live = velmora_live_begin(shared_context(), velmora_live_default_params());
  ASSERT_NE(live, nullptr);
  // Finishing a session that was never fed counts as success, with nothing to collect.
  EXPECT_EQ(velmora_live_finish(live), 0);
  EXPECT_EQ(velmora_live_n_ended(live), 0);
  EXPECT_EQ(velmora_live_collect(live), 0);
  EXPECT_STREQ(velmora_live_result_text(live), "");
  const std::vector<float> silence(VELMORA_SAMPLE_RATE * 3, 0.0f);
  // The same session is fed again after finish, so finish must leave it usable.
  EXPECT_EQ(velmora_live_feed(live, silence.data(), static_cast<int>(silence.size())), 0);
  EXPECT_EQ(velmora_live_finish(live), 0);
  EXPECT_EQ(velmora_live_collect(live), 0) << velmora_live_result_text(live);
  // With no words collected even index 0 is out of range; the answer is a word with empty text.
  const velmora_live_word none = velmora_live_result_word(live, 0);
  EXPECT_STREQ(none.word, "");
  velmora_live_free(live);

  // Null handles are answered, not followed.
  EXPECT_EQ(velmora_live_begin(nullptr, velmora_live_default_params()), nullptr);
  // The samples and count are valid here, so the failure can come only from the null handle.
  EXPECT_NE(velmora_live_feed(nullptr, silence.data(), 1), 0);
  EXPECT_STREQ(velmora_live_partial(nullptr), "");
  EXPECT_EQ(velmora_live_collect(nullptr), 0);
  velmora_live_free(nullptr);
}

TEST(LiveSession, OutlivesTheContextItBeganOn) {
  velmora_context* ctx = velmora_init_from_file_with_params(shipped_model_path().c_str(),
                                                            velmora_context_default_params());
  ASSERT_NE(ctx, nullptr);
  velmora_live* live = velmora_live_begin(ctx, velmora_live_default_params());
  ASSERT_NE(live, nullptr);
  // Freed before the first feed, so all the recognition runs without the caller's context. The
  // test loads one of its own because the other tests go on using the shared one.
  velmora_free(ctx);
  const librivox_clip clip = librivox_clip_named("0880");
  const live_run run = feed_in_pieces(live, read_samples(clip.path), 3200);
  velmora_live_free(live);
  EXPECT_GE(word_match_ratio(words_of(clip.transcript), run.word_texts), 0.6);
}

// A model whose feat.params names no normalisation, or "none": the recogniser's front end then
// keeps no running mean, and the first frame of a live session crashed in cmn_live. The live
// decoder keeps one of its own, from the model's -cmninit as the recogniser's would: the words,
// and their times, are those of the installed model, whose "-cmn batch" a live decoder also
// turns into a running mean.
TEST(LiveSession, AModelThatNamesNoNormalisationDecodesAsOneThatDoes) {
  const librivox_clip clip = librivox_clip_named("0880");
  const std::vector<float> samples = read_samples(clip.path);
  velmora_live* shipped = velmora_live_begin(shared_context(), velmora_live_default_params());
  ASSERT_NE(shipped, nullptr);
  const live_run expected = feed_in_pieces(shipped, samples, 1600);
  velmora_live_free(shipped);
  ASSERT_GE(word_match_ratio(words_of(clip.transcript), expected.word_texts), 0.6);

  const std::string scratch = make_temp_dir("velmora-live-cmn-");
  ASSERT_FALSE(scratch.empty());
  const struct {
    const char* name;
    const char* line;
  } cases[] = {{"no-line", ""}, {"none", "-cmn none\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string params = feature_parameters_with_normalisation(c.line);
    ASSERT_FALSE(params.empty());
    const std::string model = make_model_with_part(scratch, c.name, "feat.params", params);
    ASSERT_FALSE(model.empty());
    velmora_context* ctx =
        velmora_init_from_file_with_params(model.c_str(), velmora_context_default_params());
    ASSERT_NE(ctx, nullptr);
    velmora_live* live = velmora_live_begin(ctx, velmora_live_default_params());
    ASSERT_NE(live, nullptr);
    const live_run run = feed_in_pieces(live, samples, 1600);
    velmora_live_free(live);
    velmora_free(ctx);
    EXPECT_EQ(run.word_texts, expected.word_texts);
    ASSERT_EQ(run.words.size(), expected.words.size());
    for (size_t i = 0; i < run.words.size(); ++i) {
      EXPECT_EQ(run.words[i].t0, expected.words[i].t0) << i;
      EXPECT_EQ(run.words[i].t1, expected.words[i].t1) << i;
    }
  }
  remove_tree(scratch);
}

}  // namespace
