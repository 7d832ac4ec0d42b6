#include "server/service_state.h"

#include <thread>

velmora_context* create_engine_context(const service_state& state, const std::string& model_path) {
  // The model is loaded on a short-lived thread of its own. Reloads arrive on any of the HTTP
  // worker threads, and each of those allocates from its own malloc arena, where the pages of a
  // freed model would stay behind: the process grew by one model per worker. A fresh thread
  // takes over the arena that the previous loader left free, so reloads reuse one arena.
  velmora_context* context = nullptr;
  std::thread loader([&] {
    context = velmora_init_from_file_with_params(model_path.c_str(), state.context_params);
  });
  loader.join();
  if (context == nullptr) return nullptr;
  velmora_ctx_init_openvino_encoder(context, nullptr, state.decode_defaults.ov_e_device.c_str(),
                                    nullptr);
  return context;
}
