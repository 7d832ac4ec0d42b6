#include "audio/timing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/velmora.h"

namespace {

// Products of engine times are taken modulo 2^64, so that an absurd time gives a wrong but
// defined result instead of signed overflow.
int64_t wrapping_multiply(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

}  // namespace

std::string format_timestamp(int64_t t, bool comma) {
  int64_t ms = wrapping_multiply(t, 10);
  const int64_t hours = ms / 3600000;
  ms -= hours * 3600000;
  const int64_t minutes = ms / 60000;
  ms -= minutes * 60000;
  const int64_t seconds = ms / 1000;
  ms -= seconds * 1000;

  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d%s%03d", static_cast<int32_t>(hours),
                static_cast<int32_t>(minutes), static_cast<int32_t>(seconds), comma ? "," : ".",
                static_cast<int32_t>(ms));
  return text;
}

double engine_time_to_seconds(int64_t t) {
  // A product, not a quotient: answers have always carried t * 0.01, and the two differ in the
  // last digit for some times.
  return static_cast<double>(t) * 0.01;
}

int32_t time_to_sample_index(int64_t t, int32_t n_samples, int32_t sample_rate) {
  const int64_t p = wrapping_multiply(t, sample_rate);
  const int32_t q = static_cast<int32_t>(p / 100);
  // The upper bound first, so that an empty sequence gives 0.
  return std::max(0, std::min(n_samples - 1, q));
}

bool speakers_known(bool diarize, const std::vector<std::vector<float>>& channels) {
  return diarize && channels.size() == 2;
}

std::string estimate_speaker(const std::vector<std::vector<float>>& channels, int64_t t0,
                             int64_t t1, bool id_only) {
  double energy0 = 0.0;
  double energy1 = 0.0;
  // Callers pass two channels of equal length; anything else is left undecided rather than
  // read out of bounds.
  if (channels.size() >= 2 && channels[1].size() >= channels[0].size()) {
    const int32_t n = static_cast<int32_t>(channels[0].size());
    const int32_t is0 = time_to_sample_index(t0, n, VELMORA_SAMPLE_RATE);
    const int32_t is1 = time_to_sample_index(t1, n, VELMORA_SAMPLE_RATE);
    for (int32_t i = is0; i < is1; ++i) {
      energy0 += std::fabs(static_cast<double>(channels[0][i]));
      energy1 += std::fabs(static_cast<double>(channels[1][i]));
    }
  }

  const char* label = "?";
  if (energy0 > 1.1 * energy1) {
    label = "0";
  } else if (energy1 > 1.1 * energy0) {
    label = "1";
  }
  if (id_only) return label;
  return std::string("(speaker ") + label + ")";
}
