// placeholder until the handlers land
#include "server/model_reload_handler.h"
bool file_is_readable(const std::string&) { return false; }
void handle_model_reload(const httplib::Request&, httplib::Response& response, std::mutex& engine_lock,
                         velmora_context*&, const velmora_context_params&, const decode_settings&) {
  std::lock_guard<std::mutex> lock(engine_lock);
  response.set_content("{\"error\":\"not ready\"}", "application/json");
}
