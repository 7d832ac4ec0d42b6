// Proving a model before the server touches it. The recogniser meets some damaged model files
// (a feat.params with an unknown feature type, a senone id out of range that faults only on
// another thread, a noise dictionary that aborts the search) by crashing or ending its
// process, so every model is first loaded, with as many decoders as the server loads, and
// made to decode speech, by the program velmora-model-check in a child process of its own
// (with a memory limit of its own): whatever the model does to that process cannot reach the
// server. The child dies with the server (audio/conversion.h, run_program).
#ifndef VELMORA_SERVER_MODEL_PROOF_H_
#define VELMORA_SERVER_MODEL_PROOF_H_

#include <string>

#include "engine/velmora.h"

// How long a proof may take before the checker is killed. A good model takes about two seconds
// (some more in a sanitizer build on a busy machine); one that takes longer would stall
// every request that uses it.
constexpr int model_check_limit_s = 60;

// Runs the checker on model_path with the context parameters (as its options, the decoders
// among them), through
// run_program (audio/conversion.h): without a shell, reading nothing, holding no descriptor of
// the server, in a process group of its own that is killed with SIGKILL once time_limit_s
// seconds have passed. Its output is echoed (to standard output) only when debug is true.
// True only when it ended by itself with status 0. On failure, one line on standard error
// says why: the checker's own line when it begins with "velmora" (the engine names the problem
// that way), otherwise that the check failed (with what the checker last wrote) or did not
// end in time; control characters in it are escaped, as the path comes from a client. An
// empty checker fails with a line that says it is missing. Holds no lock and touches no
// server state.
bool run_model_check(const std::string& checker, const std::string& model_path,
                     const velmora_context_params& params, int time_limit_s, bool debug);

#endif  // VELMORA_SERVER_MODEL_PROOF_H_
