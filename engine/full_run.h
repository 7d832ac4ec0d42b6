// A transcription run over a buffer of samples.
#ifndef VELMORA_ENGINE_FULL_RUN_H_
#define VELMORA_ENGINE_FULL_RUN_H_

#include "engine/engine_context.h"
#include "engine/velmora.h"

namespace velmora {

// Results of velmora_full_parallel other than success.
enum run_status {
  run_ok = 0,
  run_refused = 1,  // the encoder-begin callback answered false
  run_aborted = 2,  // the abort callback answered true
  run_failed = 3,   // the recogniser failed
};

// Runs the whole transcription: crop, split at pauses, decode the pieces in parallel, build
// segments and call the callbacks. handle is what the callbacks receive as their context.
// Replaces ctx->results in every case (empty when the run does not succeed).
run_status run_full(engine_context* ctx, velmora_context* handle, const velmora_full_params& p,
                    const float* samples, int n_samples, int n_processors);

}  // namespace velmora

#endif  // VELMORA_ENGINE_FULL_RUN_H_
