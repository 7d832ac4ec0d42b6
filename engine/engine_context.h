// Everything a loaded model holds: the recogniser's model, the decoders, the results of the
// last run and the time totals.
#ifndef VELMORA_ENGINE_ENGINE_CONTEXT_H_
#define VELMORA_ENGINE_ENGINE_CONTEXT_H_

#include <cstdint>
#include <string>

#include "engine/decoder_pool.h"
#include "engine/recogniser.h"
#include "engine/run_results.h"
#include "engine/velmora.h"

namespace velmora {

struct run_timings {
  double load_ms = 0;
  double decode_ms = 0;  // sum over runs, wall clock
  double audio_ms = 0;   // sum of the audio the runs decoded
  int64_t runs = 0;
};

// Not thread-safe: the caller runs one call at a time on a context (see velmora.h), except
// velmora_live_begin, which only reads model (never changed once loaded).
struct engine_context {
  velmora_context_params params{};
  model_ref model;  // never null; live sessions share it
  decoder_pool pool;
  run_results results;
  run_timings timings;
};

// Loads the model file with the recogniser its manifest names; null with a one-line *error on
// failure.
engine_context* load_engine_context(const std::string& path, const velmora_context_params& params,
                                    std::string* error);

// What the model file at path costs, from its manifest alone (recogniser_kind::describe);
// false with a one-line *error when it is not a manifest of a known recogniser.
bool describe_model_file(const std::string& path, model_info* info, std::string* error);

}  // namespace velmora

// The handle of the C interface.
struct velmora_context {
  velmora::engine_context* rep = nullptr;
};

#endif  // VELMORA_ENGINE_ENGINE_CONTEXT_H_
