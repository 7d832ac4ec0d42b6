// Splitting audio at pauses, before decoding.
#include "engine/voice_activity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Feeds synthetic 16-bit audio to split_at_pauses and checks how many spans come back, their order
// and what they cover. pattern() builds most of the audio from tone and quiet stretches, and the
// noise test fills its own buffer. Spans are sample indices with the end exclusive.
constexpr size_t kRate = 16000;

// Stretches of a tone (amplitude > 0) or of quiet (amplitude 0) of the given length in ms,
// over a faint hiss so that the quiet is not digital zero.
std::vector<int16_t> pattern(const std::vector<std::pair<int, int>>& parts) {
  std::vector<int16_t> out;
  uint32_t seed = 7;
  for (const auto& part : parts) {
    // Multiplying before dividing keeps parts of a second: 500 ms gives 8000 samples.
    const size_t n = static_cast<size_t>(part.second) * kRate / 1000;
    for (size_t i = 0; i < n; ++i) {
      seed = seed * 1664525u + 1013904223u;
      // The top byte, 0 to 255, becomes -8 to just under 8.
      const double hiss = static_cast<double>(seed >> 24) / 16.0 - 8.0;
      // The slow factor swings between 0.5 and 1.5, so amplitude 8000 peaks near 12000 and fits 16
      // bits. The phase follows the total length, so it runs on across stretches.
      const double tone = part.first * std::sin(static_cast<double>(out.size()) * 0.07) *
                          (1.0 + 0.5 * std::sin(static_cast<double>(out.size()) * 0.001));
      out.push_back(static_cast<int16_t>(tone + hiss));
    }
  }
  return out;
}

TEST(VoiceActivity, SplitsAtPausesOnly) {
  struct {
    const char* name;
    std::vector<std::pair<int, int>> parts;
    size_t spans;
  } cases[] = {
      {"one stretch", {{0, 500}, {8000, 3000}, {0, 500}}, 1},
      {"short pause kept inside", {{0, 500}, {8000, 2000}, {0, 200}, {8000, 2000}, {0, 500}}, 1},
      {"sentence pause splits", {{0, 500}, {8000, 2000}, {0, 1000}, {8000, 2000}, {0, 500}}, 2},
      {"three sentences", {{8000, 1500}, {0, 900}, {8000, 1500}, {0, 900}, {8000, 1500}}, 3},
      {"silence", {{0, 5000}}, 0},
      {"digital zero", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> audio = pattern(c.parts);
    // An empty list yields no audio, so three seconds of true zeros take its place.
    if (c.parts.empty()) audio.assign(3 * kRate, 0);
    const std::vector<velmora::sample_span> spans =
        velmora::split_at_pauses(audio.data(), audio.size());
    EXPECT_EQ(c.spans, spans.size());
    size_t previous_end = 0;
    for (const velmora::sample_span& s : spans) {
      EXPECT_LE(previous_end, s.begin);
      EXPECT_LT(s.begin, s.end);
      EXPECT_LE(s.end, audio.size());
      previous_end = s.end;
    }
  }
}

TEST(VoiceActivity, LongSpeechWithoutPausesIsCutToTheMaximum) {
  const std::vector<int16_t> audio = pattern({{0, 300}, {8000, 75000}, {0, 300}});
  velmora::pause_rules rules;
  const std::vector<velmora::sample_span> spans =
      velmora::split_at_pauses(audio.data(), audio.size(), rules);
  ASSERT_GE(spans.size(), 3u);
  size_t covered = 0;
  for (const velmora::sample_span& s : spans) {
    // 160 samples are 10 ms at this rate, the unit of the rules. Padding can be added at both
    // ends, hence twice.
    EXPECT_LE(s.end - s.begin, static_cast<size_t>(rules.max_length + 2 * rules.padding) * 160);
    covered += s.end - s.begin;
  }
  EXPECT_GE(covered, 75 * kRate) << "no speech is dropped by the cuts";
}

TEST(VoiceActivity, SteadyNoiseIsKeptWhole) {
  std::vector<int16_t> audio(5 * kRate);
  uint32_t seed = 1;
  for (int16_t& x : audio) {
    seed = seed * 1664525u + 1013904223u;
    // The upper 16 bits cover the whole signed range, so the noise is loud throughout.
    x = static_cast<int16_t>(seed >> 16);
  }
  const std::vector<velmora::sample_span> spans =
      velmora::split_at_pauses(audio.data(), audio.size());
  // Noise without a quieter stretch offers no pause, so it must come back as one untrimmed span
  // rather than be taken for background.
  ASSERT_EQ(1u, spans.size());
  EXPECT_EQ(0u, spans[0].begin);
  EXPECT_EQ(audio.size(), spans[0].end);
}

// A stream's speech detection, fed in pieces of every size: the frames of each tone are speech
// (but those next to a change, while the average of the last 50 ms moves), the quiet between
// is not, and digital silence holds none. The thresholds come from what the stream has shown:
// speech from its very first sample, with no quiet yet to set a floor by, is judged against
// its own quieter moments until the first pause.
TEST(VoiceActivity, AStreamIsJudgedFrameByFrameAsItArrives) {
  struct {
    const char* name;
    std::vector<std::pair<int, int>> parts;
  } cases[] = {
      {"quiet, then speech and pauses",
       {{0, 3000}, {8000, 1500}, {0, 800}, {3000, 1200}, {0, 800}}},
      {"speech after a moment's quiet", {{0, 300}, {8000, 2000}, {0, 600}, {8000, 1000}, {0, 600}}},
      {"digital silence", {{-1, 2000}}},
      {"speech after digital silence", {{-1, 2000}, {8000, 1500}, {-1, 800}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> audio;
    std::vector<bool> expected;  // per 10 ms frame, with the frames next to a change left out
    std::vector<bool> judged;
    for (const auto& part : c.parts) {
      const bool silent = part.first < 0;
      const std::vector<int16_t> piece =
          silent ? std::vector<int16_t>(static_cast<size_t>(part.second) * kRate / 1000, 0)
                 : pattern({{part.first, part.second}});
      audio.insert(audio.end(), piece.begin(), piece.end());
      const bool speech = part.first > 0 && c.parts.size() > 1;
      for (size_t f = 0; f < piece.size() / 160; ++f) expected.push_back(speech);
    }
    velmora::stream_speech stream;
    std::vector<bool> speech;
    size_t at = 0;
    for (size_t piece = 1; at < audio.size(); piece = piece * 3 % 2000 + 1) {
      const size_t n = std::min(piece, audio.size() - at);
      velmora::feed_stream_speech(&stream, audio.data() + at, n, &speech);
      at += n;
    }
    ASSERT_EQ(speech.size(), expected.size());
    size_t wrong = 0;
    for (size_t f = 0; f < speech.size(); ++f) {
      const bool near_change = (f >= 5 && expected[f - 5] != expected[f]) ||
                               (f + 5 < expected.size() && expected[f + 5] != expected[f]);
      if (!near_change && speech[f] != expected[f]) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
