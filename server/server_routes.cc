/*
 * Fills the route table in two passes, so that a pattern that fails to compile is blamed on the
 * option that brought it in. The page, health and preflight handlers answer directly, while
 * inference and reload are wrapped to run through the engine queue and also carry a check that can
 * refuse them on the head alone. Handlers keep references to the service state and the page text,
 * so both must outlive the table.
 */
#include "server/server_routes.h"

#include "server/engine_queue.h"
#include "server/error_answers.h"
#include "server/health_handler.h"
#include "server/index_page.h"
#include "server/inference_handler.h"
#include "server/model_reload_handler.h"

namespace {

request_handler in_engine_queue(service_state& state, engine_handler handler) {
  return [&state, handler](const http_request& request, http_answer& answer) {
    run_in_engine_queue(request, answer, state, handler);
  };
}

}  // namespace

bool build_route_table(service_state& state, const std::string& index_page, route_table& table,
                       std::string& error) {
  const server_settings& server = state.server;
  const std::string& prefix = server.request_path;
  const auto busy_check = [&state](const http_request& head, http_answer& answer) {
    return refuse_when_engine_busy(head, answer, state);
  };
  std::vector<route> routes;
  routes.push_back({"GET", prefix + "/", route_id::page,
                    [&index_page](const http_request& request, http_answer& answer) {
                      serve_index_page(request, answer, index_page);
                    }});
  routes.push_back({"GET", prefix + "/health", route_id::health, answer_health});
  // Checked before the inference path joins them: a fault here is the request path's own.
  if (!compile_routes(routes, table, error)) {
    error = "invalid value '" + prefix + "' for option '--request-path' " +
            "(routes are regular expressions): " + error;
    return false;
  }
  routes.push_back(
      {"OPTIONS", prefix + server.inference_path, route_id::preflight, answer_preflight});
  routes.push_back({"POST", prefix + server.inference_path, route_id::inference,
                    in_engine_queue(state, handle_inference), true, busy_check});
  routes.push_back({"POST", prefix + "/load", route_id::reload,
                    in_engine_queue(state, handle_model_reload), true, busy_check});
  // The prefix has compiled by now, so with prefix "/v1" and inference path "/a(" the first pass
  // succeeds and this one fails, naming --inference-path.
  if (!compile_routes(std::move(routes), table, error)) {
    error = "invalid value '" + server.inference_path + "' for option '--inference-path' " +
            "(routes are regular expressions): " + error;
    return false;
  }
  return true;
}
