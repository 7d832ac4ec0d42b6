/*
 * Creates engine contexts for start-up and reloads, and guards the loaded model's path, which
 * handlers may read while a reload changes it.
 */
#include "server/service_state.h"

#include "server/model_proof.h"

velmora_context* create_engine_context(service_state& state, const std::string& model_path) {
  if (!run_model_check(state.model_checker, model_path, state.context_params, model_check_limit_s,
                       state.decode_defaults.debug_mode)) {
    return nullptr;
  }
  // Started after the proof, so the recorded time covers the load alone; a failed load records
  // nothing.
  const auto start = std::chrono::steady_clock::now();
  velmora_context* context =
      velmora_init_from_file_with_params(model_path.c_str(), state.context_params);
  if (context == nullptr) return nullptr;
  record_model_load(
      state.metrics,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  velmora_ctx_init_openvino_encoder(context, nullptr, state.decode_defaults.ov_e_device.c_str(),
                                    nullptr);
  return context;
}

// Returns a copy made while the lock is still held, so a later reload cannot change the caller's
// string.
std::string loaded_model_path(const service_state& state) {
  std::lock_guard<std::mutex> hold(state.model_path_lock);
  return state.model_path;
}

void set_loaded_model_path(service_state& state, const std::string& path) {
  std::lock_guard<std::mutex> hold(state.model_path_lock);
  state.model_path = path;
}
