#include "server/startup/server_routes.h"

#include "server/handlers/health_handler.h"
#include "server/handlers/index_page.h"
#include "server/handlers/inference_handler.h"
#include "server/handlers/model_reload_handler.h"
#include "server/live/live_protocol.h"
#include "server/live/live_session.h"
#include "server/records/error_answers.h"
#include "server/records/route_names.h"
#include "server/service/engine_queue.h"

namespace {

request_handler in_engine_queue(engine_queue& queue, engine_handler handler) {
  return [&queue, handler](const http_request& request, http_answer& answer) {
    run_in_engine_queue(request, answer, queue, handler);
  };
}

route plain_route(const char* method, std::string path, route_policy policy,
                  request_handler handler) {
  route r;
  r.method = method;
  r.path = std::move(path);
  r.policy = std::move(policy);
  r.handler = std::move(handler);
  return r;
}

// A route that needs the key when one is set, but for preflights.
route_policy keyed(const char* label) {
  route_policy policy;
  policy.label = label;
  return policy;
}

// A route that a browser or a supervisor reads without the key.
route_policy open_to_read(const char* label) {
  route_policy policy = keyed(label);
  policy.open_reads = true;
  return policy;
}

// An engine route: on the blocking threads, through the engine queue, and refused on its head
// when the queue is full and the client waits before it sends its body.
route engine_route(std::string path, route_policy policy, engine_queue& queue,
                   engine_handler handler) {
  route r =
      plain_route("POST", std::move(path), std::move(policy), in_engine_queue(queue, handler));
  r.blocking = true;
  r.head_check = [&queue](const http_request& head, http_answer& answer) {
    return refuse_when_engine_busy(head, answer, queue);
  };
  return r;
}

// The live route: WebSocket sessions, refused on the upgrade's head when --max-live are running.
route live_route(std::string path, service_state& state) {
  route r;
  r.method = "GET";
  r.path = std::move(path);
  r.policy = keyed(route_live);
  // A browser sends the key as a subprotocol: it can set no header on an upgrade.
  r.policy.key_by_subprotocol = true;
  r.upgrade = [&state](const http_request& upgrade, websocket_peer& peer) {
    serve_live_session(upgrade, peer, state.live, state.engine);
  };
  r.websocket_protocol = live_subprotocol;
  r.max_text_bytes = live_max_text_bytes;
  r.head_check = [&state](const http_request& head, http_answer& answer) {
    return refuse_when_live_full(head, answer, state.live);
  };
  return r;
}

}  // namespace

bool build_route_table(service_state& state, const std::string& index_page, route_table& table,
                       std::string& error) {
  const server_settings& server = state.server;
  const std::string& prefix = server.request_path;
  std::vector<route> routes;
  routes.push_back(plain_route("GET", prefix + "/", open_to_read(route_page),
                               [&index_page](const http_request& request, http_answer& answer) {
                                 serve_index_page(request, answer, index_page);
                               }));
  routes.push_back(plain_route("GET", prefix + "/health", open_to_read(route_health),
                               [&state](const http_request& request, http_answer& answer) {
                                 answer_health(request, answer, state.engine, state.queue,
                                               state.live, state.started);
                               }));
  routes.push_back(plain_route("GET", prefix + "/metrics", keyed(route_metrics),
                               [&state](const http_request& request, http_answer& answer) {
                                 answer_metrics(request, answer, state.metrics, state.engine,
                                                state.queue, state.live, state.started);
                               }));
  // Checked before the inference path joins them: a fault here is the request path's own.
  if (!compile_routes(routes, table, error)) {
    error = "invalid value '" + prefix + "' for option '--request-path' " +
            "(routes are regular expressions): " + error;
    return false;
  }
  routes.push_back(plain_route("OPTIONS", prefix + server.inference_path, keyed(route_preflight),
                               answer_preflight));
  routes.push_back(engine_route(prefix + server.inference_path, keyed(route_inference), state.queue,
                                [&state](const http_request& request, http_answer& answer) {
                                  handle_inference(request, answer, state.inference, state.engine);
                                }));
  // A reload swaps the model every client is served by: a page of another origin must not ask
  // for it through a visitor's browser.
  route_policy reload = keyed(route_reload);
  reload.same_site_post = "model reload";
  routes.push_back(engine_route(prefix + "/load", reload, state.queue,
                                [&state](const http_request& request, http_answer& answer) {
                                  handle_model_reload(request, answer, state.models, state.engine);
                                }));
  routes.push_back(live_route(prefix + "/live", state));
  if (!compile_routes(std::move(routes), table, error)) {
    error = "invalid value '" + server.inference_path + "' for option '--inference-path' " +
            "(routes are regular expressions): " + error;
    return false;
  }
  return true;
}
