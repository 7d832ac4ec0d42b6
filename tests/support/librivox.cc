/*
 * Turns the installed recordings into test input and scores transcriptions against their reference
 * texts. librivox_clips reads the listing afresh on each call, and both the lookup by suffix and
 * the joined recording build on it. words_of gives the lower-cased word lists that the two scoring
 * functions compare exactly, so both sides of a comparison should pass through it.
 */
#include "tests/support/librivox.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "tests/support/wav_images.h"

std::string librivox_dir() { return "/usr/share/pocketsphinx/test/data/librivox"; }

std::string librivox_join(double min_seconds) {
  // The multiplication comes first, giving 12800 samples; 8 / 10 alone would be 0 in integers.
  const size_t pause = 16000 * 8 / 10;
  std::vector<std::vector<int16_t>> round;
  for (const librivox_clip& clip : librivox_clips()) {
    round.push_back(read_pcm16_samples(clip.path));
    if (round.back().empty()) return "";
  }
  if (round.empty()) return "";
  std::vector<int16_t> joined;
  // Only whole rounds are added, so the result can run past min_seconds. The check for an empty
  // round above keeps this loop from running forever.
  while (static_cast<double>(joined.size()) < min_seconds * 16000) {
    for (const std::vector<int16_t>& samples : round) {
      joined.insert(joined.end(), samples.begin(), samples.end());
      joined.insert(joined.end(), pause, 0);
    }
  }
  return wav_image(joined, 1, 16000);
}

std::vector<librivox_clip> librivox_clips() {
  // Lines read "<s> words ... </s> (id)".
  std::vector<librivox_clip> clips;
  std::ifstream in(librivox_dir() + "/transcription");
  std::string line;
  while (std::getline(in, line)) {
    const size_t open = line.rfind('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    librivox_clip clip;
    clip.id = line.substr(open + 1, close - open - 1);
    clip.path = librivox_dir() + "/" + clip.id + ".wav";
    std::string joined;
    for (const std::string& word : words_of(line.substr(0, open))) {
      if (word == "s") continue;  // the <s> and </s> markers
      joined += (joined.empty() ? "" : " ") + word;
    }
    clip.transcript = joined;
    clips.push_back(clip);
  }
  return clips;
}

librivox_clip librivox_clip_named(const std::string& suffix) {
  for (const librivox_clip& clip : librivox_clips()) {
    // The size check keeps the unsigned subtraction from wrapping when suffix is longer than the
    // id. The first match in listing order wins.
    if (clip.id.size() >= suffix.size() &&
        clip.id.compare(clip.id.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return clip;
    }
  }
  std::fprintf(stderr, "no LibriVox clip ending in '%s' under %s\n", suffix.c_str(),
               librivox_dir().c_str());
  std::abort();
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    // std::isalpha is undefined for negative values, which a plain char can hold for bytes above
    // 127.
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u) || c == '\'') {
      word += static_cast<char>(std::tolower(u));
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// Keeps two rows of the subsequence table; after each swap, previous holds the finished one. "a b
// c" against "a c d" shares "a c", giving 2/3.
double word_match_ratio(const std::vector<std::string>& reference,
                        const std::vector<std::string>& hypothesis) {
  if (reference.empty()) return 1.0;
  std::vector<size_t> row(hypothesis.size() + 1, 0), previous(hypothesis.size() + 1, 0);
  for (const std::string& r : reference) {
    for (size_t j = 1; j <= hypothesis.size(); ++j) {
      row[j] = r == hypothesis[j - 1] ? previous[j - 1] + 1 : std::max(row[j - 1], previous[j]);
    }
    std::swap(row, previous);
  }
  return static_cast<double>(previous[hypothesis.size()]) / static_cast<double>(reference.size());
}

// Row i holds the cost of turning the first i reference words into each prefix of the hypothesis.
// "a b c" against "a c d" costs 2: drop "b", add "d". An empty side costs the other's length.
size_t word_errors(const std::vector<std::string>& reference,
                   const std::vector<std::string>& hypothesis) {
  std::vector<size_t> row(hypothesis.size() + 1), next(hypothesis.size() + 1);
  for (size_t j = 0; j <= hypothesis.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= reference.size(); ++i) {
    next[0] = i;
    for (size_t j = 1; j <= hypothesis.size(); ++j) {
      const size_t substitute = row[j - 1] + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1);
      next[j] = std::min({substitute, row[j] + 1, next[j - 1] + 1});
    }
    row.swap(next);
  }
  return row[hypothesis.size()];
}
