/*
 * Reads the service state and writes it out twice, as JSON and as metrics text. Both answers share
 * the helpers for queue length and uptime, so they count alike. The values are read one after
 * another, so a single answer can mix slightly different moments.
 */
#include "server/health_handler.h"

#include <nlohmann/json.hpp>

namespace {

// engine_demand also counts the running request: 3 means 2 waiting, and the clamp keeps an idle 0
// from becoming -1.
int32_t waiting_requests(const service_state& state) {
  return std::max(0, state.engine_demand.load() - 1);
}

double uptime_s(const service_state& state) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - state.started).count();
}

}  // namespace

void answer_health(const http_request& /*request*/, http_answer& response,
                   const service_state& state) {
  // Kept in this order: nlohmann's objects would sort their keys.
  nlohmann::ordered_json health;
  health["status"] = "ok";
  health["model"] = loaded_model_path(state);
  health["busy"] = state.engine_busy.load();
  health["queue"] = waiting_requests(state);
  health["live_sessions"] = state.live_sessions.load();
  health["uptime_s"] = static_cast<int64_t>(uptime_s(state));
  // With the default handler, dump throws on a model path that is not valid UTF-8.
  set_content(response, health.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
              "application/json");
}

void answer_metrics(const http_request& /*request*/, http_answer& response, service_state& state) {
  metrics_gauges gauges;
  gauges.queue_length = waiting_requests(state);
  gauges.live_sessions = state.live_sessions.load();
  gauges.uptime_s = uptime_s(state);
  set_content(response, metrics_text(state.metrics, gauges),
              "text/plain; version=0.0.4; charset=utf-8");
}
