// Results of a run: segments of text with their tokens, built from a decoder's words.
#ifndef VELMORA_ENGINE_RUN_RESULTS_H_
#define VELMORA_ENGINE_RUN_RESULTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "engine/recogniser.h"

namespace velmora {

struct run_token {
  std::string text;       // " word" for words, the bare marker ("<sil>") for specials
  int32_t id = 0;         // the decoder's token id: below eot for words, eot and above for specials
  float probability = 1;  // lattice posterior, [0, 1]
  float logprob = 0;      // natural logarithm of probability
  int64_t t0 = 0;         // 10 ms units, absolute
  int64_t t1 = 0;
  int64_t t_dtw = -1;  // start of the word with DTW timestamps on, else -1
};

struct run_segment {
  std::string text;  // the words, each preceded by one blank
  int64_t t0 = 0;    // start of its first token, 10 ms units, absolute
  int64_t t1 = 0;    // end of its last token
  std::vector<run_token> tokens;
};

struct run_results {
  std::vector<run_segment> segments;
  int language_id = -1;
};

// How recognised words become segments.
struct segment_rules {
  int64_t frame_offset = 0;       // absolute time of the utterance's first frame
  int64_t end_limit = INT64_MAX;  // no time goes past this (end of the decoded audio)
  int max_length = 0;             // characters; a longer segment is cut at word boundaries
  bool dtw = false;               // fill t_dtw
};

// The segments of one decoded utterance, in time order. An utterance with no words gives no
// segment. Specials stay with the words before them (the first ones with the first word).
std::vector<run_segment> build_segments(const decoded_utterance& words, const segment_rules& rules);

}  // namespace velmora

#endif  // VELMORA_ENGINE_RUN_RESULTS_H_
