#include "server/model_reload_handler.h"

#include <cstdio>
#include <fstream>
#include <thread>

bool file_is_readable(const std::string& path) {
  std::ifstream file(path);
  return file.good();
}

void handle_model_reload(const httplib::Request& request, httplib::Response& response,
                         std::mutex& engine_lock, velmora_context*& engine_context,
                         const velmora_context_params& context_params,
                         const decode_settings& settings) {
  std::lock_guard<std::mutex> lock(engine_lock);

  const auto model_part = request.files.lower_bound("model");
  if (model_part == request.files.end() || model_part->first != "model") {
    std::fprintf(stderr, "error: no 'model' field in the request\n");
    response.set_content("{\"error\":\"no 'model' field in the request\"}", "application/json");
    return;
  }
  const std::string& path = model_part->second.content;
  if (!file_is_readable(path)) {
    std::fprintf(stderr, "error: 'model': %s not found!\n", path.c_str());
    response.set_content("{\"error\":\"model not found!\"}", "application/json");
    return;
  }

  // The old model keeps serving until the new one is known to load: a client that posts a
  // file the engine cannot read must not be able to leave the server without a model.
  //
  // The model is loaded on a short-lived thread of its own. Reloads arrive on any of the HTTP
  // worker threads, and each of those allocates from its own malloc arena, where the pages of a
  // freed model would stay behind: the process grew by one model per worker. A fresh thread
  // takes over the arena that the previous loader left free, so reloads reuse one arena.
  velmora_context* loaded = nullptr;
  std::thread loader(
      [&] { loaded = velmora_init_from_file_with_params(path.c_str(), context_params); });
  loader.join();
  if (loaded == nullptr) {
    std::fprintf(stderr, "error: failed to load model '%s', keeping the current one\n",
                 path.c_str());
    response.set_content("{\"error\":\"failed to load model\"}", "application/json");
    return;
  }
  velmora_free(engine_context);
  engine_context = loaded;
  velmora_ctx_init_openvino_encoder(engine_context, nullptr, settings.ov_e_device.c_str(), nullptr);
  response.set_content("Load was successful!", "application/text");
}
