/*
 * Reports the server's condition as JSON for health checks and as metrics text for a monitor. Both
 * answers read the same atomic counters one by one, so the figures of one answer may stem from
 * slightly different moments.
 */
#include "server/handlers/health_handler.h"

#include <nlohmann/json.hpp>

namespace {

// Demand includes the request being served: 3 means 2 waiting, and the lower bound keeps an idle 0
// from becoming -1.
int32_t waiting_requests(const engine_queue& queue) { return std::max(0, queue.demand.load() - 1); }

double uptime_s(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

void answer_health(const http_request& /*request*/, http_answer& response,
                   const engine_slot& engine, const engine_queue& queue, const live_places& live,
                   std::chrono::steady_clock::time_point started) {
  // Kept in this order: nlohmann's objects would sort their keys.
  nlohmann::ordered_json health;
  health["status"] = "ok";
  health["model"] = loaded_model_path(engine);
  health["busy"] = engine.busy.load();
  health["queue"] = waiting_requests(queue);
  health["live_sessions"] = live.running.load();
  health["uptime_s"] = static_cast<int64_t>(uptime_s(started));
  // With replace, a model path that is not valid UTF-8 gets substitute characters; the default
  // handler would throw.
  set_content(response, health.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
              "application/json");
}

void answer_metrics(const http_request& /*request*/, http_answer& response, server_metrics& metrics,
                    const engine_queue& queue, const live_places& live,
                    std::chrono::steady_clock::time_point started) {
  metrics_gauges gauges;
  gauges.queue_length = waiting_requests(queue);
  gauges.live_sessions = live.running.load();
  gauges.uptime_s = uptime_s(started);
  set_content(response, metrics_text(metrics, gauges), "text/plain; version=0.0.4; charset=utf-8");
}
