// Runs of the engine on real recordings: accuracy, the invariants of segments and tokens, and
// determinism across thread counts and repeats.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/pocketsphinx/samples.h"
#include "engine/velmora.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/librivox.h"

namespace {

// Full scale is 32768: 0.5 becomes 16384, while 1.0 would become 32768, one more than 16 bits
// hold, and is clamped to 32767. Inputs of at most one step either side of zero, and NaN, are
// expected to come out as dither.
TEST(FullRun, SamplesBecomeSixteenBitsRoundedAndClamped) {
  struct {
    float in;
    int out;  // 0 = silence: dithered to -1, 0 or 1
  } cases[] = {
      {0.5f, 16384},     {-0.5f, -16384},   {2.6f / 32768, 3},  {-2.6f / 32768, -3},
      {2.4f / 32768, 2}, {-1.0f, -32768},   {0.99999f, 32767},  {1.0f, 32767},
      {5.0f, 32767},     {-5.0f, -32768},   {INFINITY, 32767},  {-INFINITY, -32768},
      {0.0f, 0},         {0.7f / 32768, 0}, {-1.0f / 32768, 0}, {std::nanf(""), 0},
  };
  std::vector<float> in;
  for (const auto& c : cases) in.push_back(c.in);
  const std::vector<int16_t> out = velmora::pocketsphinx::to_pcm16(in.data(), in.size());
  ASSERT_EQ(in.size(), out.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // Dithered samples have no single expected value, so they are only held to within one step of
    // zero.
    if (cases[i].out == 0) {
      EXPECT_LE(std::abs(out[i]), 1) << "sample " << cases[i].in;
    } else {
      EXPECT_EQ(cases[i].out, out[i]) << "sample " << cases[i].in;
    }
  }
  // Digital silence does not stay digital silence, and comes out the same every time.
  const std::vector<float> zeros(1000, 0.0f);
  const std::vector<int16_t> dithered = velmora::pocketsphinx::to_pcm16(zeros.data(), zeros.size());
  // One nonzero sample among the thousand is enough here; the next check repeats the call, so the
  // dither must not depend on state left by an earlier one.
  EXPECT_NE(std::vector<int16_t>(1000, 0), dithered);
  EXPECT_EQ(dithered, velmora::pocketsphinx::to_pcm16(zeros.data(), zeros.size()));
}

TEST(FullRun, FiveClipsComeOutWithLowWordErrorRate) {
  const joined_clips& j = joined();
  ASSERT_EQ(5u, j.clips.size());
  const std::vector<segment_snapshot>& segments = four_thread_result();
  size_t errors = 0, words = 0;
  for (size_t c = 0; c < j.clips.size(); ++c) {
    std::string text;
    for (const segment_snapshot& s : segments) {
      // Segments reach a little into the silence around a clip; their middle does not.
      const int64_t middle = (s.t0 + s.t1) / 2;
      // The interval is half open, so a middle falls into one clip at most. A segment whose middle
      // lies in a gap is credited to no clip, and its words then count as missing. Texts are
      // appended without a separator, so the spaces between segments must come from the texts
      // themselves.
      if (middle >= j.starts[c] && middle < j.ends[c]) text += s.text;
    }
    const std::vector<std::string> reference = words_of(j.clips[c].transcript);
    const size_t e = word_errors(reference, words_of(text));
    std::printf("%s: %zu errors in %zu words:%s\n", j.clips[c].id.c_str(), e, reference.size(),
                text.c_str());
    errors += e;
    words += reference.size();
  }
  // Errors and words are summed over the clips before dividing, so a long clip weighs more than a
  // short one. With 71 reference words, 24 errors pass (0.338) and 25 fail (0.352).
  const double wer = static_cast<double>(errors) / static_cast<double>(words);
  std::printf("word error rate %.1f%%\n", 100.0 * wer);
  EXPECT_LT(wer, 0.35);
}

TEST(FullRun, SegmentsAndTokensHoldTheirInvariants) {
  const std::vector<segment_snapshot>& segments = four_thread_result();
  ASSERT_GE(segments.size(), 5u) << "one segment per clip at least: the clips are apart";
  // Dividing the sample count by kSamplesPerUnit gives the audio's length in the time unit of
  // segments, the upper bound for their times.
  expect_invariants(shared_context(), segments, 0,
                    static_cast<int64_t>(joined().samples.size()) / kSamplesPerUnit);
}

TEST(FullRun, LongSegmentsAreCutAtWordsWithinTheLimit) {
  const std::vector<segment_snapshot>& whole = short_result();
  velmora_full_params p = params_with_threads(4);
  // The limit is checked below against s.text.size(), which counts bytes, including spaces.
  p.max_segment_length = 20;
  std::vector<segment_snapshot> cut;
  ASSERT_EQ(0, transcribe(shared_context(), p, short_joined(), &cut));
  // Requires that the limit really split something; otherwise the comparison of the joined texts
  // would hold without any cut.
  ASSERT_GT(cut.size(), whole.size());
  std::string whole_text, cut_text;
  for (const segment_snapshot& s : whole) whole_text += s.text;
  for (const segment_snapshot& s : cut) {
    cut_text += s.text;
    // A single word longer than the limit would stand alone; these words are short.
    EXPECT_LE(s.text.size(), 20u) << s.text;
  }
  EXPECT_EQ(whole_text, cut_text) << "cutting moves no word";
  expect_invariants(shared_context(), cut, 0,
                    static_cast<int64_t>(short_joined().size()) / kSamplesPerUnit);
}

TEST(FullRun, ResultsDoNotDependOnThreadOrProcessorCount) {
  // Guards the comparisons below: two empty results would be equal too.
  ASSERT_GE(short_result().size(), 3u);
  std::vector<segment_snapshot> one, two_by_two;
  ASSERT_EQ(0, transcribe(shared_context(), params_with_threads(1), short_joined(), &one));
  // The last argument is the processor count, so this run uses two threads and two processors,
  // where the one above leaves the processor count at its default of 1.
  ASSERT_EQ(0,
            transcribe(shared_context(), params_with_threads(2), short_joined(), &two_by_two, 2));
  // operator== also compares times and probabilities exactly, so a difference in rounding between
  // the runs would fail here even with the same words.
  EXPECT_TRUE(one == short_result());
  EXPECT_TRUE(two_by_two == short_result());
}

TEST(FullRun, TheSameAudioTwiceGivesTheSameAnswer) {
  // In between, other audio runs on the same decoders: nothing of it may carry over.
  std::vector<segment_snapshot> again;
  // The call is here for the joined clips' run on the shared context as well as for the check that
  // it found segments.
  ASSERT_FALSE(four_thread_result().empty());
  ASSERT_EQ(0, transcribe(shared_context(), params_with_threads(4), short_joined(), &again));
  EXPECT_TRUE(again == short_result());
}

TEST(FullRun, LanguageDetectionReportsTheModelLanguageWithoutSegments) {
  velmora_full_params p = params_with_threads(1);
  p.language_detection = true;
  p.language_code = "auto";
  std::vector<segment_snapshot> segments;
  // The audio is full of speech, so the empty result below comes from detection mode and not from
  // silence.
  ASSERT_EQ(0, transcribe(shared_context(), p, joined().samples, &segments));
  EXPECT_TRUE(segments.empty());
  // The language is read from the context after the run, and has to be the model's own although
  // the request said "auto".
  EXPECT_EQ(velmora_lang_id("en"), velmora_full_lang_id(shared_context()));
  EXPECT_STREQ("english", velmora_lang_str_full(velmora_full_lang_id(shared_context())));
  EXPECT_EQ(0, velmora_is_multilingual(shared_context()));
}

}  // namespace
