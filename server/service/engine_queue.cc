#include "server/service/engine_queue.h"

#include <cstdio>
#include <string>

#include "console/console_lines.h"
#include "console/escaped_text.h"
#include "server/records/error_answers.h"
#include "server/records/route_names.h"

namespace {

// Gives the queue place back however the handler ends, exceptions included.
struct queue_place {
  std::atomic<int32_t>& demand;
  ~queue_place() { --demand; }
};

}  // namespace

bool engine_queue_full(const engine_queue& queue) {
  return queue.demand.load() > queue.max_waiting;
}

void refuse_engine_request(const http_request& request, http_answer& response) {
  print_err("error: refused %s %s from %s: too many requests wait for the engine\n",
            escaped_text(request.method).c_str(), escaped_text(request.path).c_str(),
            request.remote_addr.c_str());
  response.status = 503;
  set_header(response, "Retry-After", std::to_string(engine_retry_after_s));
  answer_error(response, "server busy: too many requests wait for the engine");
}

bool refuse_when_engine_busy(const http_request& request, http_answer& response,
                             const engine_queue& queue) {
  const std::string& route = request.route.label;
  const bool engine_route = route == route_inference || route == route_reload;
  if (request.method != "POST" || !engine_route || !engine_queue_full(queue)) return false;
  refuse_engine_request(request, response);
  return true;
}

void run_in_engine_queue(const http_request& request, http_answer& response, engine_queue& queue,
                         const engine_handler& handler) {
  // Taking the place and checking the count are one step, so that two requests that arrive
  // together cannot both take the last place.
  if (queue.demand.fetch_add(1) > queue.max_waiting) {
    --queue.demand;
    refuse_engine_request(request, response);
    return;
  }
  const queue_place place{queue.demand};
  handler(request, response);
}
