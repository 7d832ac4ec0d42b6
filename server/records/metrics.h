// The server's counters for GET /metrics, in Prometheus's text format: requests by route and
// status, how long they took, the audio transcribed, the engine's busy time, reloads by
// outcome and the model's load time; the queue and the live sessions are read when asked.
#ifndef VELMORA_SERVER_METRICS_H_
#define VELMORA_SERVER_METRICS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/http/listener.h"

// Counts of observations at or below each bound, their sum and their number.
struct histogram {
  std::vector<double> bounds;
  std::vector<uint64_t> counts;  // one per bound
  double sum = 0;
  uint64_t count = 0;
};

struct server_metrics {
  std::mutex lock;                                           // guards the members below
  std::map<std::pair<std::string, int>, uint64_t> requests;  // by route label and status
  std::map<std::string, histogram> request_seconds;          // by route label
  histogram audio_seconds;
  double audio_seconds_total = 0;
  double engine_busy_seconds = 0;
  std::map<std::string, uint64_t> reloads;  // by outcome: "loaded", "refused"
  double model_load_seconds = 0;            // of the model loaded last
};

// A request that is over (the transport's on_answered).
void record_request(server_metrics& metrics, const http_request& request,
                    const answered_request& answered);

// Time a transcription held the engine.
void record_engine_busy(server_metrics& metrics, double seconds);

// A reload's outcome, and the load time of a model that loaded (at start-up too).
void record_reload(server_metrics& metrics, bool loaded);
void record_model_load(server_metrics& metrics, double seconds);

// What the server is doing now, read when the metrics are asked for.
struct metrics_gauges {
  int32_t queue_length = 0;  // engine requests that wait behind the running one
  int32_t live_sessions = 0;
  double uptime_s = 0;
};

// The text of GET /metrics.
std::string metrics_text(server_metrics& metrics, const metrics_gauges& gauges);

#endif  // VELMORA_SERVER_METRICS_H_
