// The bounded queue in front of the engine, with a handler of the test's own that holds its
// place until the test lets it go: how many get in, what the rest are answered, and that every
// way out gives the place back.
#include "server/engine_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/output_capture.h"

namespace {

// The held handler's gate: it counts who entered and lets them go when opened.
std::mutex gate_lock;
std::condition_variable gate_changed;
int entered = 0;
bool gate_open = false;

void held_handler(const httplib::Request&, httplib::Response& response, service_state&) {
  std::unique_lock<std::mutex> hold(gate_lock);
  ++entered;
  gate_changed.notify_all();
  gate_changed.wait(hold, [] { return gate_open; });
  response.set_content("served", "text/plain");
}

void throwing_handler(const httplib::Request&, httplib::Response&, service_state&) {
  throw std::runtime_error("handler failed");
}

TEST(EngineQueue, TheRunningRequestAndMaxQueueWaitingOnesGetInTheRestAre503AtOnce) {
  service_state state;
  state.server.max_queue = 3;
  entered = 0;
  gate_open = false;
  httplib::Request request;
  request.method = "POST";
  request.path = "/inference";
  request.remote_addr = "127.0.0.1";

  const int admitted = state.server.max_queue + 1;
  std::vector<httplib::Response> held(admitted);
  std::vector<std::thread> threads;
  for (int i = 0; i < admitted; ++i) {
    threads.emplace_back([&, i] { run_in_engine_queue(request, held[i], state, held_handler); });
  }
  {
    std::unique_lock<std::mutex> hold(gate_lock);
    gate_changed.wait(hold, [&] { return entered == admitted; });
  }
  EXPECT_TRUE(engine_queue_full(state));

  // The queue is full: more are refused without waiting for any of the held ones.
  for (int i = 0; i < 3; ++i) {
    httplib::Response refused;
    const std::string log = captured_output(
        stderr, [&] { run_in_engine_queue(request, refused, state, held_handler); });
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.get_header_value("Retry-After"), std::to_string(engine_retry_after_s));
    EXPECT_EQ(refused.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(refused.body, R"({"error":"server busy: too many requests wait for the engine"})");
    EXPECT_EQ(log,
              "error: refused POST /inference from 127.0.0.1: too many requests wait for the "
              "engine\n");
  }
  EXPECT_EQ(entered, admitted);

  // A client that asks first is refused before it sends its body, on the engine routes only.
  httplib::Response early;
  captured_output(stderr, [&] { EXPECT_TRUE(refuse_when_engine_busy(request, early, state)); });
  EXPECT_EQ(early.status, 503);
  httplib::Request reload = request;
  reload.path = "/load";
  EXPECT_TRUE(captured_output(stderr, [&] {
                httplib::Response answer;
                EXPECT_TRUE(refuse_when_engine_busy(reload, answer, state));
              }).find("POST /load") != std::string::npos);
  for (const char* path : {"/", "/health", "/other"}) {
    httplib::Request other = request;
    other.path = path;
    httplib::Response answer;
    EXPECT_FALSE(refuse_when_engine_busy(other, answer, state)) << path;
  }
  // Routes are patterns: every path that the inference route serves is refused early.
  const std::string inference_path = state.server.inference_path;
  state.server.inference_path = "/:model/transcriptions";
  for (const auto& [path, refused] :
       {std::pair{"/whisper-1/transcriptions", true}, std::pair{"/a/b/transcriptions", false}}) {
    httplib::Request routed = request;
    routed.path = path;
    httplib::Response answer;
    captured_output(stderr, [&] {
      EXPECT_EQ(refuse_when_engine_busy(routed, answer, state), refused) << path;
    });
  }
  state.server.inference_path = inference_path;

  {
    std::lock_guard<std::mutex> hold(gate_lock);
    gate_open = true;
  }
  gate_changed.notify_all();
  for (std::thread& t : threads) t.join();
  for (const httplib::Response& r : held) EXPECT_EQ(r.body, "served");
  EXPECT_EQ(state.engine_demand.load(), 0);
  EXPECT_FALSE(engine_queue_full(state));
  httplib::Response idle;
  EXPECT_FALSE(refuse_when_engine_busy(request, idle, state));
}

TEST(EngineQueue, AHandlerThatThrowsGivesItsPlaceBack) {
  service_state state;
  state.server.max_queue = 0;  // only the running request, none waiting
  httplib::Request request;
  for (int i = 0; i < 3; ++i) {
    httplib::Response response;
    EXPECT_THROW(run_in_engine_queue(request, response, state, throwing_handler),
                 std::runtime_error);
    EXPECT_EQ(state.engine_demand.load(), 0);
  }
  gate_open = true;
  httplib::Response response;
  run_in_engine_queue(request, response, state, held_handler);
  EXPECT_EQ(response.body, "served");
}

}  // namespace
