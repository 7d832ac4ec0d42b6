// placeholder until the handlers land
#include "server/inference_handler.h"
void handle_inference(const httplib::Request&, httplib::Response& response, std::mutex& engine_lock,
                      decode_settings&, const server_settings&, velmora_context*&, char**,
                      const decode_settings&) {
  std::lock_guard<std::mutex> lock(engine_lock);
  response.set_content("{\"error\":\"not ready\"}", "application/json");
}
