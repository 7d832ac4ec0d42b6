// The bounded queue in front of the engine: one transcription or reload runs, a limited number
// wait for their turn, and the rest are turned away at once so that waiting requests cannot
// take every worker thread from the page, the preflights and the health route.
#ifndef VELMORA_SERVER_ENGINE_QUEUE_H_
#define VELMORA_SERVER_ENGINE_QUEUE_H_

#include <functional>

#include "server/http/answer.h"
#include "server/service/service_state.h"

// Seconds a refused client is asked to wait before it tries again.
constexpr int engine_retry_after_s = 10;

// An engine route's handler, bound to what it uses; it takes the engine lock itself.
using engine_handler = std::function<void(const http_request& request, http_answer& response)>;

// Whether the running request and queue.max_waiting waiting ones fill the queue.
bool engine_queue_full(const engine_queue& queue);

// Answers 503 with "Retry-After" and a JSON reason, with a line on standard error.
void refuse_engine_request(const http_request& request, http_answer& response);

// For a client that asks before it sends its body ("Expect: 100-continue"): refuses a POST of
// an engine route when the queue is full, so that the body is not sent at all. Returns true
// when it answered.
bool refuse_when_engine_busy(const http_request& request, http_answer& response,
                             const engine_queue& queue);

// Runs handler as one more request in the queue, or refuses the request when the queue is full.
// Safe to call from any number of worker threads at once.
void run_in_engine_queue(const http_request& request, http_answer& response, engine_queue& queue,
                         const engine_handler& handler);

#endif  // VELMORA_SERVER_ENGINE_QUEUE_H_
