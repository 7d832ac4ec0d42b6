/*
 * Keeps running totals and cumulative histograms in one server_metrics and renders them as
 * Prometheus text. Each record function takes metrics.lock for its update, and metrics_text holds
 * the same lock until its text is complete, so an answer shows one consistent state. The helpers
 * in the unnamed namespace take no lock themselves: observe relies on its caller holding it. The
 * gauges arrive as a separate argument that this lock does not cover.
 */
#include "server/records/metrics.h"

#include <cstdio>

#include "server/records/request_log.h"

namespace {

// From a health check to an hour-long file.
const std::vector<double> request_bounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,    2.5,
                                            5,     10,   30,    60,   120, 300,  600, 1800, 3600};
// From a spoken command to a day's recording.
const std::vector<double> audio_bounds = {1,   2,    5,    10,   30,    60,    120,  300,
                                          600, 1800, 3600, 7200, 14400, 28800, 86400};

// Buckets are cumulative: a value raises every bucket whose bound is at or above it. With
// request_bounds, 0.3 skips the six bounds up to 0.25 and raises the twelve from 0.5 to 3600.
void observe(histogram& h, const std::vector<double>& bounds, double value) {
  // A map entry starts as an empty histogram, so the first observation sets its bounds; later
  // calls keep those and ignore the argument.
  if (h.bounds.empty()) {
    h.bounds = bounds;
    h.counts.assign(bounds.size(), 0);
  }
  for (size_t i = 0; i < h.bounds.size(); ++i) {
    // A value above the last bound raises no bucket and shows only in sum and count.
    if (value <= h.bounds[i]) ++h.counts[i];
  }
  h.sum += value;
  ++h.count;
}

// Ten significant digits without trailing zeros: 0.005 gives "0.005" and 86400 gives "86400", so
// bucket labels stay short and the same from one answer to the next.
std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

// Written once per metric name, ahead of its samples; histogram_lines leaves it to the caller
// because it runs once for each route.
void header(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n";
  out += std::string("# TYPE ") + name + " " + type + "\n";
}

// A histogram's series; labels is "" or "name=\"value\"".
void histogram_lines(std::string& out, const char* name, const std::string& labels,
                     const histogram& h) {
  // The comma separates the caller's label from le, which each bucket line adds.
  const std::string before = labels.empty() ? "" : labels + ",";
  for (size_t i = 0; i < h.bounds.size(); ++i) {
    out += std::string(name) + "_bucket{" + before + "le=\"" + number(h.bounds[i]) + "\"} " +
           std::to_string(h.counts[i]) + "\n";
  }
  // The +Inf bucket must equal the total count, so it is taken from there instead of being stored.
  out += std::string(name) + "_bucket{" + before + "le=\"+Inf\"} " + std::to_string(h.count) + "\n";
  // Without labels the sum and count lines carry no braces at all.
  const std::string braces = labels.empty() ? "" : "{" + labels + "}";
  out += std::string(name) + "_sum" + braces + " " + number(h.sum) + "\n";
  out += std::string(name) + "_count" + braces + " " + std::to_string(h.count) + "\n";
}

}  // namespace

void record_request(server_metrics& metrics, const http_request& request,
                    const answered_request& answered) {
  // Copied into a string before the lock is taken, which keeps the locked part short.
  const std::string route = route_label(request);
  std::lock_guard<std::mutex> hold(metrics.lock);
  ++metrics.requests[{route, answered.status}];
  observe(metrics.request_seconds[route], request_bounds, answered.seconds);
  // Requests without audio stay out of the audio histogram, where a zero would otherwise raise
  // every bucket.
  if (answered.audio_s > 0) {
    observe(metrics.audio_seconds, audio_bounds, answered.audio_s);
    metrics.audio_seconds_total += answered.audio_s;
  }
}

void record_engine_busy(server_metrics& metrics, double seconds) {
  std::lock_guard<std::mutex> hold(metrics.lock);
  metrics.engine_busy_seconds += seconds;
}

void record_reload(server_metrics& metrics, bool loaded) {
  std::lock_guard<std::mutex> hold(metrics.lock);
  // These two keys must match the outcomes that metrics_text looks up, or a count would never be
  // shown.
  ++metrics.reloads[loaded ? "loaded" : "refused"];
}

void record_model_load(server_metrics& metrics, double seconds) {
  std::lock_guard<std::mutex> hold(metrics.lock);
  // Replaced, not added: the gauge tells the latest load only.
  metrics.model_load_seconds = seconds;
}

std::string metrics_text(server_metrics& metrics, const metrics_gauges& gauges) {
  std::lock_guard<std::mutex> hold(metrics.lock);
  std::string out;
  header(out, "velmora_requests_total", "counter", "Requests answered, by route and status.");
  // The map's order sorts the series by route, then status; before the first request only the
  // header appears.
  for (const auto& [key, count] : metrics.requests) {
    out += "velmora_requests_total{route=\"" + key.first + "\",status=\"" +
           std::to_string(key.second) + "\"} " + std::to_string(count) + "\n";
  }
  header(out, "velmora_request_duration_seconds", "histogram",
         "Time from a request's first byte to its answer's last, by route.");
  for (const auto& [route, h] : metrics.request_seconds) {
    histogram_lines(out, "velmora_request_duration_seconds", "route=\"" + route + "\"", h);
  }
  header(out, "velmora_audio_duration_seconds", "histogram",
         "Length of the audio of each transcription.");
  // Its buckets are listed before the first transcription too, all at zero.
  const histogram none{audio_bounds, std::vector<uint64_t>(audio_bounds.size(), 0), 0, 0};
  // An unused histogram has no bounds yet and would print just its +Inf bucket, sum and count.
  histogram_lines(out, "velmora_audio_duration_seconds", "",
                  metrics.audio_seconds.count > 0 ? metrics.audio_seconds : none);
  header(out, "velmora_audio_seconds_total", "counter", "Seconds of audio transcribed.");
  out += "velmora_audio_seconds_total " + number(metrics.audio_seconds_total) + "\n";
  header(out, "velmora_engine_busy_seconds_total", "counter",
         "Seconds the engine spent transcribing files.");
  out += "velmora_engine_busy_seconds_total " + number(metrics.engine_busy_seconds) + "\n";
  header(out, "velmora_queue_length", "gauge",
         "Transcriptions and reloads waiting behind the running one.");
  out += "velmora_queue_length " + std::to_string(gauges.queue_length) + "\n";
  header(out, "velmora_live_sessions", "gauge", "Live transcription sessions running.");
  out += "velmora_live_sessions " + std::to_string(gauges.live_sessions) + "\n";
  header(out, "velmora_reloads_total", "counter", "Model reloads, by outcome.");
  // Both outcomes are listed from the start, at 0 until one occurs; find is used so that rendering
  // adds no entries to the map.
  for (const char* outcome : {"loaded", "refused"}) {
    const auto found = metrics.reloads.find(outcome);
    out += std::string("velmora_reloads_total{outcome=\"") + outcome + "\"} " +
           std::to_string(found == metrics.reloads.end() ? 0 : found->second) + "\n";
  }
  header(out, "velmora_model_load_seconds", "gauge", "Time the loaded model took to load.");
  out += "velmora_model_load_seconds " + number(metrics.model_load_seconds) + "\n";
  header(out, "velmora_uptime_seconds", "gauge", "Seconds since the server started.");
  out += "velmora_uptime_seconds " + number(gauges.uptime_s) + "\n";
  return out;
}
