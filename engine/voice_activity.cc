#include "engine/voice_activity.h"

#include <algorithm>
#include <cmath>

namespace velmora {
namespace {

constexpr size_t kFrameSamples = 160;  // 10 ms at 16 kHz
// Frames whose level stays below this (about -60 dB full scale) are never speech.
constexpr double kQuietDb = 30.0;
// Needed spread between noise floor and speech level to tell one from the other.
constexpr double kMinContrastDb = 6.0;
// Speech frames lie within this range below the buffer's speech level (its 95th percentile).
constexpr double kSpeechRangeDb = 22.0;
// Shorter loud stretches (in frames) are no speech.
constexpr int kMinSpeechFrames = 5;

struct run {
  int begin = 0;  // frames
  int end = 0;
};

std::vector<double> frame_levels(const int16_t* samples, size_t n_samples) {
  const size_t n_frames = (n_samples + kFrameSamples - 1) / kFrameSamples;
  std::vector<double> levels(n_frames);
  for (size_t f = 0; f < n_frames; ++f) {
    const size_t b = f * kFrameSamples;
    const size_t e = std::min(n_samples, b + kFrameSamples);
    double sum = 0;
    for (size_t i = b; i < e; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    levels[f] = 10.0 * std::log10(sum / static_cast<double>(e - b) + 1.0);
  }
  return levels;
}

double percentile(std::vector<double> values, double q) {
  size_t k = static_cast<size_t>(q * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

// The level above which a frame is speech, between a noise floor and a speech level: above the
// floor by a share of the contrast, and never far below the speech level (where the floor is
// digital silence between recordings, their own background noise is no speech).
double speech_threshold(double floor_db, double speech_db) {
  return std::max({kQuietDb, floor_db + std::max(kMinContrastDb, 0.3 * (speech_db - floor_db)),
                   speech_db - kSpeechRangeDb});
}

// Runs of speech frames, with gaps shorter than min_pause closed.
std::vector<run> speech_runs(const std::vector<double>& levels, const pause_rules& rules) {
  std::vector<run> runs;
  const double floor_db = percentile(levels, 0.10);
  const double speech_db = percentile(levels, 0.95);
  if (speech_db < kQuietDb) return runs;
  const int n = static_cast<int>(levels.size());
  if (speech_db - floor_db < kMinContrastDb) {
    runs.push_back({0, n});
    return runs;
  }
  const double threshold = speech_threshold(floor_db, speech_db);
  // Frames above the threshold, over a 50 ms moving average so that one loud frame in the
  // background (a click, a breath) does not count.
  std::vector<bool> loud(static_cast<size_t>(n));
  for (int f = 0; f < n; ++f) {
    double sum = 0;
    int count = 0;
    for (int g = std::max(0, f - 2); g <= std::min(n - 1, f + 2); ++g, ++count) sum += levels[g];
    loud[f] = sum / count >= threshold;
  }
  // Runs of loud frames, the very short ones dropped, then gaps shorter than a pause closed.
  for (int f = 0; f < n;) {
    if (!loud[f]) {
      ++f;
      continue;
    }
    int e = f;
    while (e < n && loud[e]) ++e;
    if (e - f >= kMinSpeechFrames) {
      if (!runs.empty() && f - runs.back().end < rules.min_pause) {
        runs.back().end = e;
      } else {
        runs.push_back({f, e});
      }
    }
    f = e;
  }
  return runs;
}

// Cuts a stretch longer than max_length at its quietest frames.
void cut_long(const std::vector<double>& levels, run r, const pause_rules& rules,
              std::vector<run>* out) {
  while (r.end - r.begin > rules.max_length) {
    const int from = r.begin + rules.max_length * 2 / 3;
    const int to = r.begin + rules.max_length;
    int cut = from;
    for (int f = from; f < to; ++f) {
      if (levels[f] < levels[cut]) cut = f;
    }
    out->push_back({r.begin, cut});
    r.begin = cut;
  }
  out->push_back(r);
}

// A stream's levels: 10 s of frames, and the threshold refreshed every 10 frames (a percentile
// of a thousand levels costs a few microseconds).
constexpr size_t kStreamHistory = 1000;
constexpr int kRefreshFrames = 10;
constexpr int kAverageFrames = 5;  // 50 ms, as split_at_pauses's moving average

void refresh_threshold(stream_speech* s) {
  const double floor_db = percentile(s->recent, 0.10);
  const double speech_db = percentile(s->recent, 0.95);
  // A stream that has shown no quieter stretch yet (speech from its first moment) has no floor
  // to judge by: until it has, a frame far above the quiet level is speech, as a whole buffer
  // of steady sound is kept whole.
  if (speech_db < kQuietDb) {
    s->threshold = HUGE_VAL;
  } else if (speech_db - floor_db < kMinContrastDb) {
    s->threshold = kQuietDb + kSpeechRangeDb;
  } else {
    s->threshold = speech_threshold(floor_db, speech_db);
  }
  // After a long quiet stretch the percentiles hold no speech yet; the speech that begins
  // then is judged against the quiet alone, as the threshold of a buffer that held a little of
  // it would be.
  s->threshold = std::min(s->threshold, std::max(kQuietDb, floor_db + kSpeechRangeDb));
}

}  // namespace

void feed_stream_speech(stream_speech* s, const int16_t* samples, size_t n_samples,
                        std::vector<bool>* speech) {
  for (size_t at = 0; at < n_samples;) {
    const size_t take = std::min(n_samples - at, kFrameSamples - s->part.size());
    s->part.insert(s->part.end(), samples + at, samples + at + take);
    at += take;
    if (s->part.size() < kFrameSamples) break;
    const double level = frame_levels(s->part.data(), s->part.size()).front();
    s->part.clear();
    if (s->recent.size() < kStreamHistory) {
      s->recent.push_back(level);
    } else {
      s->recent[s->next] = level;
    }
    s->next = (s->next + 1) % kStreamHistory;
    if (--s->until_refresh <= 0 || s->recent.size() <= kRefreshFrames) {
      refresh_threshold(s);
      s->until_refresh = kRefreshFrames;
    }
    // The average of the latest frames: this one and the four before it.
    const size_t n = s->recent.size();
    const size_t count = std::min<size_t>(kAverageFrames, n);
    double sum = 0;
    for (size_t k = 1; k <= count; ++k) sum += s->recent[(s->next + n - k) % n];
    speech->push_back(sum / static_cast<double>(count) >= s->threshold);
  }
}

std::vector<sample_span> split_at_pauses(const int16_t* samples, size_t n_samples,
                                         const pause_rules& rules) {
  std::vector<sample_span> spans;
  if (n_samples == 0) return spans;
  const std::vector<double> levels = frame_levels(samples, n_samples);
  const std::vector<run> runs = speech_runs(levels, rules);

  // Group runs of speech into segments.
  std::vector<run> groups;
  for (const run& r : runs) {
    if (!groups.empty()) {
      run& g = groups.back();
      const int pause = r.begin - g.end;
      const int length = g.end - g.begin;
      const bool ends = pause >= rules.sentence_pause || length >= rules.soft_length ||
                        r.end - g.begin > rules.max_length;
      if (!ends) {
        g.end = r.end;
        continue;
      }
    }
    groups.push_back(r);
  }
  std::vector<run> pieces;
  for (const run& g : groups) cut_long(levels, g, rules, &pieces);

  const int n_frames = static_cast<int>(levels.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    // Padding never reaches past the middle of the pause to a neighbour.
    int lo = i == 0 ? 0 : (pieces[i - 1].end + pieces[i].begin) / 2;
    int hi = i + 1 == pieces.size() ? n_frames : (pieces[i].end + pieces[i + 1].begin) / 2;
    int b = std::max(lo, pieces[i].begin - rules.padding);
    int e = std::min(hi, pieces[i].end + rules.padding);
    if (e <= b) continue;
    sample_span s;
    s.begin = static_cast<size_t>(b) * kFrameSamples;
    s.end = std::min(n_samples, static_cast<size_t>(e) * kFrameSamples);
    if (s.end > s.begin) spans.push_back(s);
  }
  return spans;
}

}  // namespace velmora
