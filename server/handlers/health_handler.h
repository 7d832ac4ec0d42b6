// GET of "/health": tells a supervisor or a load balancer that the server is ready, and a
// monitor what it is doing, without a second request.
#ifndef VELMORA_SERVER_HEALTH_HANDLER_H_
#define VELMORA_SERVER_HEALTH_HANDLER_H_

#include "server/http/answer.h"
#include "server/service/service_state.h"

// Answers {"status":"ok",...} as "application/json": "status" first, as checks that compare
// the start of the body expect, then "model" (the loaded model's path), "busy" (a
// transcription runs), "queue" (engine requests waiting behind it), "live_sessions" and
// "uptime_s". The server listens only once its model has loaded and a failed reload keeps the
// loaded one, so a server that answers is ready; nothing is locked for long (never the engine
// lock), and the answer comes while a transcription runs.
void answer_health(const http_request& request, http_answer& response, const engine_slot& engine,
                   const engine_queue& queue, const live_places& live,
                   std::chrono::steady_clock::time_point started);

// GET of "/metrics": the server's counters in Prometheus's text format (server/records/metrics.h).
void answer_metrics(const http_request& request, http_answer& response, server_metrics& metrics,
                    const engine_queue& queue, const live_places& live,
                    std::chrono::steady_clock::time_point started);

#endif  // VELMORA_SERVER_HEALTH_HANDLER_H_
