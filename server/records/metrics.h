// The server's counters for GET /metrics, in Prometheus's text format: requests by route,
// status and outcome, the failed ones by reason, how long they took and waited for the engine,
// the audio transcribed, the engine's busy time, reloads by outcome and the model's load time;
// the queue and the live sessions are read when asked.
#ifndef VELMORA_SERVER_METRICS_H_
#define VELMORA_SERVER_METRICS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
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
  std::mutex lock;  // guards the members below
  // By route label, status and outcome (request_outcome.h).
  std::map<std::tuple<std::string, int, std::string>, uint64_t> requests;
  std::map<std::pair<std::string, std::string>, uint64_t> failures;  // by route label, reason
  std::map<std::string, histogram> request_seconds;                  // by route label
  std::map<std::string, histogram> wait_seconds;  // by route label, of those that waited
  histogram audio_seconds;                        // of file transcriptions
  double audio_seconds_total = 0;                 // of files and live sessions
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
  std::string model_name;  // the model that serves: hub name with its commit, or path
  std::string model_kind;  // its recogniser
};

// The text of GET /metrics.
std::string metrics_text(server_metrics& metrics, const metrics_gauges& gauges);

#endif  // VELMORA_SERVER_METRICS_H_
