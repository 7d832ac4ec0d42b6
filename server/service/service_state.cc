/*
 * Makes engine contexts, guards the description of the loaded model, and spreads the start-up
 * settings over the parts of the service state. create_engine_context only returns the new
 * context: putting it into the slot and updating the path and identity are separate steps for the
 * caller.
 */
#include "server/service/service_state.h"

#include "server/model_check/model_proof.h"

velmora_context* create_engine_context(model_maker& maker, const std::string& model_path) {
  if (!run_model_check(maker.checker, model_path, maker.params, model_check_limit_s,
                       maker.show_check_output)) {
    return nullptr;
  }
  // Started after the proof, so the recorded time covers the load alone; a failed load records
  // nothing.
  const auto start = std::chrono::steady_clock::now();
  velmora_context* context = velmora_init_from_file_with_params(model_path.c_str(), maker.params);
  if (context == nullptr) return nullptr;
  if (maker.metrics != nullptr) {
    record_model_load(
        *maker.metrics,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  velmora_ctx_init_openvino_encoder(context, nullptr, maker.encoder_device.c_str(), nullptr);
  return context;
}

// Returns a copy made under the lock, so a later reload cannot change the string the caller holds.
std::string loaded_model_path(const engine_slot& engine) {
  std::lock_guard<std::mutex> hold(engine.model_path_lock);
  return engine.model_path;
}

void set_loaded_model_path(engine_slot& engine, const std::string& path) {
  std::lock_guard<std::mutex> hold(engine.model_path_lock);
  engine.model_path = path;
}

// Copies both under one hold, so a name is never paired with the kind from another update.
model_identity loaded_model_identity(const engine_slot& engine) {
  std::lock_guard<std::mutex> hold(engine.model_path_lock);
  return {engine.model_name, engine.model_kind};
}

void set_loaded_model_identity(engine_slot& engine, const model_identity& identity) {
  std::lock_guard<std::mutex> hold(engine.model_path_lock);
  engine.model_name = identity.name;
  engine.model_kind = identity.kind;
}

// Takes no lock, so it must finish before other threads use state. The API key, program name,
// checker and context params are not set here.
void set_up_service(service_state& state, const decode_settings& decode,
                    const server_settings& server) {
  state.server = server;
  state.inference.defaults = decode;
  state.inference.upload.convert = server.convert;
  state.inference.upload.max_duration_s = server.max_duration_s;
  state.inference.upload.show_conversion_log = decode.debug_mode;
  state.models.show_check_output = decode.debug_mode;
  state.models.encoder_device = decode.ov_e_device;
  state.models.allow_fetch = server.allow_fetch;
  state.models.metrics = &state.metrics;
  state.engine.metrics = &state.metrics;
  // When true, wait_for_turn marks every ticket in_order, so nothing overtakes and no
  // transcription pauses for another.
  state.engine.turns.arrival_order = server.arrival_order;
  // With 64, run_in_engine_queue admits 65 requests, one running and 64 waiting, and refuses the
  // next.
  state.queue.max_waiting = server.max_queue;
  state.live.limit = live_session_limit(server, decode);
  state.live.max_duration_s = server.max_duration_s;
  state.live.sample_rate = server.live_sample_rate;
  state.live.idle_timeout_s = server.live_idle_timeout_s;
}
