// The bounded queue in front of the engine, with a handler of the test's own that holds its
// place until the test lets it go: how many get in, what the rest are answered, and that every
// way out gives the place back.
#include "server/service/engine_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "server/records/route_names.h"
#include "server/startup/server_routes.h"
#include "tests/support/output_capture.h"

namespace {

// The held handler's gate: it counts who entered and lets them go when opened.
std::mutex gate_lock;
std::condition_variable gate_changed;
int entered = 0;
bool gate_open = false;

void held_handler(const http_request&, http_answer& response) {
  std::unique_lock<std::mutex> hold(gate_lock);
  ++entered;
  gate_changed.notify_all();
  gate_changed.wait(hold, [] { return gate_open; });
  set_content(response, "served", "text/plain");
}

void throwing_handler(const http_request&, http_answer&) {
  throw std::runtime_error("handler failed");
}

TEST(EngineQueue, TheRunningRequestAndMaxQueueWaitingOnesGetInTheRestAre503AtOnce) {
  service_state state;
  state.queue.max_waiting = 3;
  entered = 0;
  gate_open = false;
  http_request request;
  request.method = "POST";
  request.path = "/inference";
  request.remote_addr = "127.0.0.1";
  request.route.label = route_inference;

  const int admitted = state.queue.max_waiting + 1;
  std::vector<http_answer> held(admitted);
  std::vector<std::thread> threads;
  for (int i = 0; i < admitted; ++i) {
    threads.emplace_back(
        [&, i] { run_in_engine_queue(request, held[i], state.queue, held_handler); });
  }
  {
    std::unique_lock<std::mutex> hold(gate_lock);
    gate_changed.wait(hold, [&] { return entered == admitted; });
  }
  EXPECT_TRUE(engine_queue_full(state.queue));

  // The queue is full: more are refused without waiting for any of the held ones.
  for (int i = 0; i < 3; ++i) {
    http_answer refused;
    const std::string log = captured_output(
        stderr, [&] { run_in_engine_queue(request, refused, state.queue, held_handler); });
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(answer_header(refused, "Retry-After"), std::to_string(engine_retry_after_s));
    EXPECT_EQ(refused.content_type, "application/json");
    EXPECT_EQ(refused.body, R"({"error":"server busy: too many requests wait for the engine"})");
    EXPECT_EQ(log,
              "error: refused POST /inference from 127.0.0.1: too many requests wait for the "
              "engine\n");
  }
  EXPECT_EQ(entered, admitted);

  // A client that asks first is refused before it sends its body, on the engine routes only.
  http_answer early;
  captured_output(stderr,
                  [&] { EXPECT_TRUE(refuse_when_engine_busy(request, early, state.queue)); });
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(answer_header(early, "Retry-After"), std::to_string(engine_retry_after_s));
  http_request reload = request;
  reload.path = "/load";
  reload.route.label = route_reload;
  EXPECT_TRUE(captured_output(stderr, [&] {
                http_answer answer;
                EXPECT_TRUE(refuse_when_engine_busy(reload, answer, state.queue));
              }).find("POST /load") != std::string::npos);
  for (const auto& [path, route] :
       {std::pair{"/", route_page}, std::pair{"/health", route_health},
        std::pair{"/inference", route_preflight}, std::pair{"/other", ""}}) {
    http_request other = request;
    other.path = path;
    other.route.label = route;
    http_answer answer;
    EXPECT_FALSE(refuse_when_engine_busy(other, answer, state.queue)) << path;
    EXPECT_EQ(answer.status, 200) << path;
  }
  // Only a POST is refused early, whatever its route.
  http_request get = request;
  get.method = "GET";
  http_answer get_answer;
  EXPECT_FALSE(refuse_when_engine_busy(get, get_answer, state.queue));

  // Routes are patterns: every path that the inference route serves is refused early, by the
  // check its route asks on the head.
  service_state routed;
  routed.queue.max_waiting = 0;
  routed.server.inference_path = "/:model/transcriptions";
  ++routed.queue.demand;  // one runs
  const std::string page;
  route_table table;
  std::string error;
  ASSERT_TRUE(build_route_table(routed, page, table, error)) << error;
  for (const auto& [path, served] :
       {std::pair{"/any-model/transcriptions", true}, std::pair{"/load", true},
        std::pair{"/a/b/transcriptions", false}}) {
    const compiled_route* matched = match_route(table, "POST", path);
    ASSERT_EQ(matched != nullptr, served) << path;
    if (matched == nullptr) continue;
    http_request head = request;
    head.path = path;
    head.route = matched->spec.policy;
    http_answer answer;
    captured_output(stderr, [&] { EXPECT_TRUE(matched->spec.head_check(head, answer)); });
    EXPECT_EQ(answer.status, 503) << path;
    // A client that sent its body at once meets the queue in the route's handler.
    http_answer sent;
    captured_output(stderr, [&] { matched->spec.handler(head, sent); });
    EXPECT_EQ(sent.status, 503) << path;
    EXPECT_EQ(routed.queue.demand.load(), 1);
  }

  {
    std::lock_guard<std::mutex> hold(gate_lock);
    gate_open = true;
  }
  gate_changed.notify_all();
  for (std::thread& t : threads) t.join();
  for (const http_answer& r : held) EXPECT_EQ(r.body, "served");
  EXPECT_EQ(state.queue.demand.load(), 0);
  EXPECT_FALSE(engine_queue_full(state.queue));
  http_answer idle;
  EXPECT_FALSE(refuse_when_engine_busy(request, idle, state.queue));
}

TEST(EngineQueue, AHandlerThatThrowsGivesItsPlaceBack) {
  service_state state;
  state.queue.max_waiting = 0;  // only the running request, none waiting
  http_request request;
  for (int i = 0; i < 3; ++i) {
    http_answer response;
    EXPECT_THROW(run_in_engine_queue(request, response, state.queue, throwing_handler),
                 std::runtime_error);
    EXPECT_EQ(state.queue.demand.load(), 0);
  }
  gate_open = true;
  http_answer response;
  run_in_engine_queue(request, response, state.queue, held_handler);
  EXPECT_EQ(response.body, "served");
}

}  // namespace
