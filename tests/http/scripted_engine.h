// A stand-in for the engine's result queries, for tests of the answer formats and the console
// printer that need results real speech cannot produce on demand (special-only segments,
// segments without tokens, invalid UTF-8). Linked into those tests only; never into the server.
#ifndef VELMORA_TESTS_HTTP_SCRIPTED_ENGINE_H_
#define VELMORA_TESTS_HTTP_SCRIPTED_ENGINE_H_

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
};

// Makes the velmora_full_* queries answer from run until the next call.
void script_engine_run(const scripted_run& run);

// A handle to pass where a context is expected; the queries ignore it.
velmora_context* scripted_context();

#endif  // VELMORA_TESTS_HTTP_SCRIPTED_ENGINE_H_
