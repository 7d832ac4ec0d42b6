#include "server/engine_queue.h"

#include <cstdio>
#include <string>

#include "console/escaped_text.h"
#include "server/error_answers.h"
#include "server/route_names.h"

namespace {

// Gives the queue place back however the handler ends, exceptions included.
struct queue_place {
  std::atomic<int32_t>& demand;
  ~queue_place() { --demand; }
};

}  // namespace

bool engine_queue_full(const service_state& state) {
  return state.engine_demand.load() > state.server.max_queue;
}

void refuse_engine_request(const http_request& request, http_answer& response) {
  std::fprintf(stderr, "error: refused %s %s from %s: too many requests wait for the engine\n",
               escaped_text(request.method).c_str(), escaped_text(request.path).c_str(),
               request.remote_addr.c_str());
  response.status = 503;
  set_header(response, "Retry-After", std::to_string(engine_retry_after_s));
  answer_error(response, "server busy: too many requests wait for the engine");
}

bool refuse_when_engine_busy(const http_request& request, http_answer& response,
                             const service_state& state) {
  const std::string& route = request.route.label;
  const bool engine_route = route == route_inference || route == route_reload;
  if (request.method != "POST" || !engine_route || !engine_queue_full(state)) return false;
  refuse_engine_request(request, response);
  return true;
}

void run_in_engine_queue(const http_request& request, http_answer& response, service_state& state,
                         engine_handler handler) {
  // Taking the place and checking the count are one step, so that two requests that arrive
  // together cannot both take the last place.
  if (state.engine_demand.fetch_add(1) > state.server.max_queue) {
    --state.engine_demand;
    refuse_engine_request(request, response);
    return;
  }
  const queue_place place{state.engine_demand};
  handler(request, response, state);
}
