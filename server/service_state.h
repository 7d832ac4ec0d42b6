// What the handlers share: the settings, the loaded model and the lock that guards it.
#ifndef VELMORA_SERVER_SERVICE_STATE_H_
#define VELMORA_SERVER_SERVICE_STATE_H_

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "engine/velmora.h"
#include "server/engine_turns.h"
#include "server/metrics.h"
#include "server/settings.h"

// Built once by start-up, before the listener runs, and outliving it; every handler gets it.
struct service_state {
  // Fixed once the server listens: read by any handler without a lock.
  server_settings server;                       // host, port, routes, time-outs, conversion
  decode_settings decode_defaults;              // the command line's decoding settings
  velmora_context_params context_params{};      // every context is created with these
  std::string program_name = "velmora-server";  // argv[0], named in the failed-run message
  std::string api_key;        // what "Authorization: Bearer" must carry; empty = no key asked for
  std::string model_checker;  // velmora-model-check, which proves each model; empty: none found

  // Requests in the handler of an engine route, holding engine_lock or waiting for it: the
  // bounded queue in front of the engine. A streamed answer, which keeps the lock until its
  // body is written, leaves the count when its handler returns.
  std::atomic<int32_t> engine_demand{0};

  // Serialises reloads: one model at a time is proven and loaded, so that a burst of reloads
  // holds at most one new model beside the loaded one. Only the reload handler takes it, and
  // always before engine_lock, never while holding it.
  std::mutex reload_lock;

  // engine_lock guards the members below it. The inference handler holds it for its whole run
  // (a streamed answer until its body is written), so one transcription runs at a time and
  // later ones wait; the reload handler holds it only to swap in a model that it has proven
  // and loaded without it. Nothing else takes it. Not recursive: a handler must not call
  // another one.
  // The order in which the engine routes get engine_lock (engine_turns.h): each waits for its
  // turn before it takes the lock, and ends its turn once it has released it.
  engine_turns turns;
  std::mutex engine_lock;
  velmora_context* engine_context = nullptr;  // the loaded model; a reload replaces it

  // A live session begins on engine_context without engine_lock (a transcription may hold it
  // for minutes), under this lock shared; the reload takes it alone to swap in its model and
  // to free the one it replaced. Taken after engine_lock, never before it.
  std::shared_mutex model_swap_lock;
  std::atomic<int32_t> live_sessions{0};  // running now

  // What an operator reads: /metrics, and /health, which takes no engine lock.
  server_metrics metrics;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::atomic<bool> engine_busy{false};  // a transcription runs
  mutable std::mutex model_path_lock;    // guards model_path
  std::string model_path;                // of the loaded model
};

// The loaded model's path, and its change by a reload.
std::string loaded_model_path(const service_state& state);
void set_loaded_model_path(service_state& state, const std::string& path);

// Proves the model at model_path with state.model_checker in a child process
// (server/model_proof.h), then loads it with state.context_params and sets up its encoder for
// the command line's device: the one way a context is made, at start-up and on reload, so the
// server never is the first process to load a model. Returns null, after a one-line reason on
// standard error, when the model fails the proof or cannot be loaded. Touches no member of
// state that engine_lock guards, so it runs without that lock; records the load time in the
// metrics.
velmora_context* create_engine_context(service_state& state, const std::string& model_path);

#endif  // VELMORA_SERVER_SERVICE_STATE_H_
