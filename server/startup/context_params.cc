#include "server/startup/context_params.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "console/console_lines.h"

namespace {

struct dtw_preset {
  const char* name;
  int32_t number;
};

const dtw_preset dtw_preset_table[] = {
    {"tiny", 4},      {"tiny.en", 3},   {"base", 6},      {"base.en", 5},
    {"small", 8},     {"small.en", 7},  {"medium", 10},   {"medium.en", 9},
    {"large.v1", 11}, {"large.v2", 12}, {"large.v3", 13},
};

}  // namespace

bool lookup_dtw_preset(const std::string& name, int32_t& number) {
  for (const dtw_preset& preset : dtw_preset_table) {
    if (name == preset.name) {
      number = preset.number;
      return true;
    }
  }
  return false;
}

bool build_context_params(const decode_settings& settings, velmora_context_params& params) {
  params = velmora_context_default_params();
  params.gpu = settings.gpu_enabled;
  params.flash_attention = settings.flash_attn;
  // Requests cannot change either count, so every run uses this many decoders: loading them
  // with the model keeps the first long request from loading them under way. The engine makes
  // at most the model's max_decoders of them, each costing its decoder_bytes
  // (velmora_model_info), whichever recogniser the model file names.
  const int64_t decoders =
      int64_t{std::max(1, settings.threads)} * std::max(1, settings.processors);
  params.n_decoders = static_cast<int32_t>(std::min<int64_t>(decoders, INT32_MAX));
  if (settings.dtw.empty()) return true;
  params.dtw_timestamps = true;
  if (!lookup_dtw_preset(settings.dtw, params.dtw_heads_preset)) {
    print_err("error: unknown DTW preset '%s'\n", settings.dtw.c_str());
    return false;
  }
  return true;
}
