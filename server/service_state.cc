#include "server/service_state.h"

#include "server/model_proof.h"

velmora_context* create_engine_context(const service_state& state, const std::string& model_path) {
  if (!run_model_check(state.model_checker, model_path, state.context_params, model_check_limit_s,
                       state.decode_defaults.debug_mode)) {
    return nullptr;
  }
  velmora_context* context =
      velmora_init_from_file_with_params(model_path.c_str(), state.context_params);
  if (context == nullptr) return nullptr;
  velmora_ctx_init_openvino_encoder(context, nullptr, state.decode_defaults.ov_e_device.c_str(),
                                    nullptr);
  return context;
}
