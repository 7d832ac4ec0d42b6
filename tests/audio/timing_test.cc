/*
 * Runs the timing helpers over tables of literal cases: a time rendered as text, a time turned
 * into a sample index, and two channels compared for the louder one. Times count hundredths of a
 * second, so 150 at 16 kHz is sample 24000. The checks are EXPECTs that print the inputs or the
 * case name, so one bad row does not hide the rows after it.
 */
#include "audio/timing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The flag picks the mark before the milliseconds. 123456 is 1234560 ms: 20 minutes leave 34560
// ms, hence 00:20:34.560. Hours neither wrap at 24 nor stop at two digits.
TEST(FormatTimestamp, RendersEngineTimes) {
  struct {
    int64_t t;
    bool comma;
    const char* expected;
  } cases[] = {
      {0, false, "00:00:00.000"},
      {0, true, "00:00:00,000"},
      {1, false, "00:00:00.010"},
      {5999, false, "00:00:59.990"},
      {6000, true, "00:01:00,000"},
      {123456, false, "00:20:34.560"},
      {359999, true, "00:59:59,990"},
      {360000, false, "01:00:00.000"},
      {8640000, false, "24:00:00.000"},
      {36000000, false, "100:00:00.000"},
      {36000000 * 10 + 6100, true, "1000:01:01,000"},
      // Negative times keep their sign in every field, as division rounds toward zero.
      {-6150, false, "00:-1:-1.-500"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_timestamp(c.t, c.comma), c.expected) << "t = " << c.t;
  }
}

// The index is t * rate / 100, held between 0 and n_samples - 1. For t = 1000000 the product is
// 16000000000, which needs more than 32 bits before the clamp can act.
TEST(TimeToSampleIndex, ScalesAndClamps) {
  struct {
    int64_t t;
    int32_t n_samples;
    int32_t sample_rate;
    int32_t expected;
  } cases[] = {
      {150, 48000, 16000, 24000},
      {0, 48000, 16000, 0},
      {299, 48000, 16000, 47840},
      {300, 48000, 16000, 47999},  // one past the end clamps to the last sample
      {1000000, 48000, 16000, 47999},
      {-5, 48000, 16000, 0},
      {150, 0, 16000, 0},  // an empty sequence gives 0, not -1
      {1, 100, 50, 0},     // 0.5 rounds toward zero
      {3, 100, 50, 1},
      {150, 100000, 44100, 66150},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time_to_sample_index(c.t, c.n_samples, c.sample_rate), c.expected)
        << "t = " << c.t << ", n = " << c.n_samples << ", rate = " << c.sample_rate;
  }
}

// Two channels of 200 samples (1.25 s at 16 kHz), silent except for the given runs of values
// from index 0; the segment 0..1 covers samples 0 to 159.
std::vector<std::vector<float>> channels_with(const std::vector<float>& left,
                                              const std::vector<float>& right) {
  // Runs are written by index without a bound check, so they may hold at most 200 values.
  std::vector<std::vector<float>> channels(2, std::vector<float>(200, 0.0f));
  for (size_t i = 0; i < left.size(); ++i) channels[0][i] = left[i];
  for (size_t i = 0; i < right.size(); ++i) channels[1][i] = right[i];
  return channels;
}

// A channel wins when its sum exceeds 1.1 times the other's; otherwise the answer is "?". Were
// signs kept, the eleven values of -1 would sum to -11 and the right channel would win that case.
TEST(EstimateSpeaker, ComparesChannelEnergy) {
  const std::vector<float> ones10(10, 1.0f);
  const std::vector<float> ones11(11, 1.0f);
  std::vector<float> ones11_01 = ones11;
  ones11_01.push_back(0.01f);
  const std::vector<float> negative11(11, -1.0f);
  std::vector<float> last_only(200, 0.0f);
  // Index 199 is where a late end time is clamped, and the end is excluded.
  last_only.back() = 1.0f;
  std::vector<float> beyond_segment(200, 0.0f);
  // Time 1 maps to index 160, the first sample outside the segment.
  beyond_segment[160] = 1.0f;

  struct {
    const char* name;
    std::vector<std::vector<float>> channels;
    int64_t t0, t1;
    const char* label;
  } cases[] = {
      {"equal energy", channels_with(ones10, ones10), 0, 1, "?"},
      // 11 is not above 1.1 * 10 in double precision.
      {"left 11 against 10", channels_with(ones11, ones10), 0, 1, "?"},
      {"left 11.01 against 10", channels_with(ones11_01, ones10), 0, 1, "0"},
      {"right 11.01 against 10", channels_with(ones10, ones11_01), 0, 1, "1"},
      {"absolute values count", channels_with(negative11, ones10), 0, 1, "?"},
      {"silent right", channels_with({0.001f}, {}), 0, 1, "0"},
      {"silent left", channels_with({}, {-0.001f}), 0, 1, "1"},
      {"start and end on one sample", channels_with(ones11, {}), 0, 0, "?"},
      {"end before start", channels_with(ones11, {}), 1, 0, "?"},
      {"end index excluded", {beyond_segment, std::vector<float>(200, 0.0f)}, 0, 1, "?"},
      {"last sample never counts", {last_only, std::vector<float>(200, 0.0f)}, 0, 1000, "?"},
      {"empty channels", {{}, {}}, 0, 100, "?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(estimate_speaker(c.channels, c.t0, c.t1, true), c.label) << c.name;
    // Without the flag the same label comes wrapped, as in "(speaker 0)".
    EXPECT_EQ(estimate_speaker(c.channels, c.t0, c.t1, false),
              std::string("(speaker ") + c.label + ")")
        << c.name;
  }
}

}  // namespace
