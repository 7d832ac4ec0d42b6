/*
 * Reads recordings and scores the words recognised in them: word_errors compares two word
 * sequences, callers sum its counts into a tally, and rate formats that tally. The two readers go
 * through libsndfile and differ only in sample type. No function keeps state between calls.
 */
#include "bench/recordings.h"

#include <sndfile.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace velmora::bench {

namespace {

// The rate every recording of the benchmarks is made at, the engine's.
constexpr int sample_rate = 16000;

}  // namespace

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  // Empty parts between separators are kept, but not one after a final separator: "a,,b," gives
  // "a", "" and "b".
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

size_t word_errors(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  std::vector<size_t> row(hyp.size() + 1), next(hyp.size() + 1);
  for (size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= ref.size(); ++i) {
    next[0] = i;
    for (size_t j = 1; j <= hyp.size(); ++j) {
      // Leave out a reference word, put in a hypothesis word, or pair the two at cost 0 or 1: "a b
      // c" against "a x c d" gives 2.
      next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (ref[i - 1] != hyp[j - 1])});
    }
    row.swap(next);
  }
  // With an empty reference this is still the initial row, so every hypothesis word counts as put
  // in.
  return row[hyp.size()];
}

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool read_pcm16(const std::string& path, std::vector<int16_t>* pcm) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return false;
  const bool fits = info.channels == 1 && info.samplerate == sample_rate;
  if (fits) {
    pcm->resize(static_cast<size_t>(info.frames));
    // Fewer frames may be read than the header announces; the surplus is cut off.
    pcm->resize(static_cast<size_t>(sf_readf_short(f, pcm->data(), info.frames)));
  }
  sf_close(f);
  return fits;
}

bool read_float_samples(const std::string& path, std::vector<float>* samples) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return false;
  const bool fits = info.channels == 1 && info.samplerate == sample_rate;
  if (fits) {
    samples->resize(static_cast<size_t>(info.frames));
    samples->resize(static_cast<size_t>(sf_readf_float(f, samples->data(), info.frames)));
  }
  sf_close(f);
  return fits;
}

std::string rate(const tally& t) {
  if (t.words == 0) return "-";
  char text[64];
  // 3 errors in 40 words give "7.5 (3)".
  std::snprintf(text, sizeof text, "%.1f (%zu)", 100.0 * t.errors / t.words, t.errors);
  return text;
}

}  // namespace velmora::bench
