// What the engine tests share: the shipped model, recordings as float samples, a snapshot of
// a run's results and a word error count.
#ifndef VELMORA_TESTS_SUPPORT_ENGINE_TEST_SUPPORT_H_
#define VELMORA_TESTS_SUPPORT_ENGINE_TEST_SUPPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "engine/velmora.h"
#include "tests/support/librivox.h"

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

bool operator==(const segment_snapshot& a, const segment_snapshot& b);

// Samples per 10 ms unit of engine time.
constexpr int64_t kSamplesPerUnit = VELMORA_SAMPLE_RATE / 100;

// The five LibriVox clips one after another, each followed by a second of silence, and where
// each clip starts and ends (10 ms units).
struct joined_clips {
  std::vector<float> samples;
  std::vector<librivox_clip> clips;
  std::vector<int64_t> starts;
  std::vector<int64_t> ends;
};
const joined_clips& joined();

// The three shortest clips joined the same way: enough segments for four decoders, quick to
// decode with one.
const std::vector<float>& short_joined();

// The greedy defaults with a thread count.
velmora_full_params params_with_threads(int threads);

// The joined clips, and the short ones, transcribed with four threads; computed once.
const std::vector<segment_snapshot>& four_thread_result();
const std::vector<segment_snapshot>& short_result();

// Checks what holds for every run's results: segment times ordered and inside
// [audio_begin, audio_end], token times inside their segment, probabilities in [0, 1] with
// their logarithms, special ids at or above eot and words below it, texts made of the words.
void expect_invariants(velmora_context* ctx, const std::vector<segment_snapshot>& segments,
                       int64_t audio_begin, int64_t audio_end);

#endif  // VELMORA_TESTS_SUPPORT_ENGINE_TEST_SUPPORT_H_
