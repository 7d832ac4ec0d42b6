// A stand-in for the engine's result queries, for tests of the answer formats and the console
// printer that need results real speech cannot produce on demand (special-only segments,
// segments without tokens, invalid UTF-8), and for its context calls, for tests of the model
// reload. Linked into those tests only; never into the server.
#ifndef VELMORA_TESTS_SUPPORT_SCRIPTED_ENGINE_H_
#define VELMORA_TESTS_SUPPORT_SCRIPTED_ENGINE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "engine/velmora.h"

struct scripted_token {
  int32_t id = 0;
  std::string text;
  float probability = 1.0f;
  float logprob = 0.0f;
  int64_t t0 = 0;
  int64_t t1 = 0;
  int64_t t_dtw = -1;
};

struct scripted_segment {
  std::string text;
  int64_t t0 = 0;
  int64_t t1 = 0;
  std::vector<scripted_token> tokens;
  bool speaker_turn_next = false;
};

struct scripted_run {
  std::vector<scripted_segment> segments;
  int32_t eot = 50000;  // ids at or above are special
  int language_id = 0;
  const char* language_name = "english";
  // When not empty, velmora_full_parallel calls the new-segment callback once per entry with
  // that many new segments, and the queries show only the segments announced so far until the
  // run returns (then all of them).
  std::vector<int> announced;
  // The run goes on until the abort callback answers true (polled every 10 ms, for at most
  // 10 s), and then fails.
  bool until_aborted = false;
};

// What the last velmora_full_parallel call was given, texts copied.
struct recorded_run {
  int calls = 0;                 // velmora_full_parallel calls since script_engine_run
  int default_strategy = -1;     // the strategy asked of velmora_full_default_params
  velmora_full_params params{};  // text pointers are not valid after the call; see below
  std::string initial_prompt;
  std::string language_code;
  int n_samples = 0;
  int n_processors = 0;
  bool aborted = false;  // the abort callback stopped an until_aborted run
};

// The record velmora_full_default_params hands out: zero except max_text_context, so that a
// test can tell whether a field was written.
constexpr int32_t kScriptedDefaultTextContext = 16384;

// Makes the velmora_full_* queries answer from run until the next call; velmora_full_parallel
// then returns run_result, calling no callback but those that run.announced and
// run.until_aborted ask for, and velmora_is_multilingual answers multilingual.
void script_engine_run(const scripted_run& run, int run_result = 0, bool multilingual = false);

// The last run the handler asked for.
const recorded_run& last_recorded_run();

// A handle to pass where a context is expected; the queries ignore it.
velmora_context* scripted_context();

// The context calls, for tests of the paths that make and free contexts:
// velmora_context_default_params gives the engine's defaults, velmora_init_from_file_with_params
// hands out scripted_context() for any path and reads nothing, velmora_free frees nothing and
// velmora_ctx_init_openvino_encoder fails, as the engine's does. The number of loads so far:
int scripted_loads();

#endif  // VELMORA_TESTS_SUPPORT_SCRIPTED_ENGINE_H_
