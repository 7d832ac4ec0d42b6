// The engine's context parameters as the command line chooses them.
#ifndef VELMORA_SERVER_CONTEXT_PARAMS_H_
#define VELMORA_SERVER_CONTEXT_PARAMS_H_

#include <cstdint>
#include <string>

#include "engine/velmora.h"
#include "server/records/settings.h"

// Number of a DTW alignment-head preset name ("tiny" ... "large.v3"); false for a name that is
// not in the table (names are compared whole and case-sensitively).
bool lookup_dtw_preset(const std::string& name, int32_t& number);

// The engine's default context parameters with gpu, flash attention and DTW from settings, and
// as many decoders as a run uses (threads x processors, each at least 1).
// Returns false, after "error: unknown DTW preset '%s'" on standard error, for an unknown
// preset name.
bool build_context_params(const decode_settings& settings, velmora_context_params& params);

#endif  // VELMORA_SERVER_CONTEXT_PARAMS_H_
