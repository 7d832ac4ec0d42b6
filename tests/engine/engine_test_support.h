// What the engine tests share: the shipped model, recordings as float samples, a snapshot of
// a run's results and a word error count.
#ifndef VELMORA_TESTS_ENGINE_ENGINE_TEST_SUPPORT_H_
#define VELMORA_TESTS_ENGINE_ENGINE_TEST_SUPPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "engine/velmora.h"

// Path of the model file that the repository ships.
std::string shipped_model_path();

// The shipped model, loaded once per test program and kept until it ends.
velmora_context* shared_context();

// Mono 16 kHz samples of a WAV file; aborts the program when it cannot be read.
std::vector<float> read_samples(const std::string& path);

struct token_snapshot {
  std::string text;
  velmora_token_data data{};
  float p = 0;
};

struct segment_snapshot {
  std::string text;
  int64_t t0 = 0;
  int64_t t1 = 0;
  std::vector<token_snapshot> tokens;
};

// Everything the results of the context's last run hold, read through the C interface.
std::vector<segment_snapshot> snapshot(velmora_context* ctx);

// Runs the engine over samples and returns its status; *out gets the results.
int transcribe(velmora_context* ctx, const velmora_full_params& params,
               const std::vector<float>& samples, std::vector<segment_snapshot>* out,
               int n_processors = 1);

// Word-level edit distance (substitutions, insertions and deletions).
size_t word_errors(const std::vector<std::string>& reference,
                   const std::vector<std::string>& hypothesis);

bool operator==(const segment_snapshot& a, const segment_snapshot& b);

#endif  // VELMORA_TESTS_ENGINE_ENGINE_TEST_SUPPORT_H_
