// What the handlers share, in parts: each handler is given the parts it uses (server_routes.cc
// binds them), and start-up owns the whole.
#ifndef VELMORA_SERVER_SERVICE_STATE_H_
#define VELMORA_SERVER_SERVICE_STATE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/velmora.h"
#include "server/http/request.h"
#include "server/records/metrics.h"
#include "server/records/settings.h"
#include "server/records/upload_audio.h"
#include "server/service/engine_turns.h"

// The loaded model and the engine that runs it: the order in which requests get it, the lock a
// transcription holds, and a reload's swap.
struct engine_slot {
  // The order in which the engine routes get engine_lock (engine_turns.h): each waits for its
  // turn before it takes the lock, and ends its turn once it has released it.
  engine_turns turns;
  // engine_lock guards context. A transcription holds it for its whole run (a streamed answer
  // until its body is written), so one transcription runs at a time and later ones wait; the
  // reload handler holds it only to swap in a model that it has proven and loaded without it.
  // Nothing else takes it. Not recursive: a handler must not call another one.
  std::mutex engine_lock;
  velmora_context* context = nullptr;  // the loaded model; a reload replaces it
  // A live session begins on context without engine_lock (a transcription may hold it for
  // minutes), under this lock shared; the reload takes it alone to swap in its model and to free
  // the one it replaced. Taken after engine_lock, never before it.
  std::shared_mutex model_swap_lock;
  std::atomic<bool> busy{false};       // a transcription runs: /health and the metrics read it
  server_metrics* metrics = nullptr;   // where the engine's busy time goes; null: nowhere
  mutable std::mutex model_path_lock;  // guards model_path, model_name and model_kind
  std::string model_path;              // of the loaded model
  // What /health and /metrics say serves: the hub name with its commit (`hf:org/name@<commit>`)
  // or the path, and the recogniser's kind (velmora_model_info's).
  std::string model_name;
  std::string model_kind;
};

// The loaded model's path, and its change by a reload.
std::string loaded_model_path(const engine_slot& engine);
void set_loaded_model_path(engine_slot& engine, const std::string& path);

// Which model serves, as /health and /metrics name it.
struct model_identity {
  std::string name;  // engine_slot's model_name
  std::string kind;  // engine_slot's model_kind
};
model_identity loaded_model_identity(const engine_slot& engine);
void set_loaded_model_identity(engine_slot& engine, const model_identity& identity);

// How a model is made, at start-up and on every reload (create_engine_context).
struct model_maker {
  velmora_context_params params{};     // every context is created with these
  std::string checker;                 // velmora-model-check, which proves each model; empty: none
  bool show_check_output = false;      // the checker's output on the console (debug mode)
  std::string encoder_device = "CPU";  // --ov-e-device
  bool allow_fetch = false;            // /load may download a hub name (--allow-fetch)
  // Serialises reloads: one model at a time is proven and loaded, so that a burst of reloads
  // holds at most one new model beside the loaded one. Only the reload handler takes it, and
  // always before engine_lock, never while holding it.
  std::mutex reload_lock;
  server_metrics* metrics = nullptr;  // where load times and reload outcomes go; null: nowhere
};

// Proves the model at model_path with maker.checker in a child process
// (server/model_check/model_proof.h), then loads it with maker.params and sets up its encoder: the
// one way a context is made, at start-up and on reload, so the server never is the first process to
// load a model. Returns null, after a one-line reason on standard error, when the model fails the
// proof or cannot be loaded. Takes no lock; records the load time.
velmora_context* create_engine_context(model_maker& maker, const std::string& model_path);

// What a transcription reads, fixed once the server listens.
struct inference_setup {
  decode_settings
      defaults;         // the command line's decoding settings, which every request starts from
  upload_rules upload;  // how an upload becomes samples
  std::string program_name = "velmora-server";  // argv[0], named in the failed-run message
};

// The bounded queue in front of the engine (engine_queue.h).
struct engine_queue {
  int32_t max_waiting = 64;  // engine requests that may wait behind the running one
  // Requests in the handler of an engine route, holding engine_lock or waiting for it. A
  // streamed answer, which keeps the lock until its body is written, leaves the count when its
  // handler returns.
  std::atomic<int32_t> demand{0};
};

// The live sessions (live_session.h).
struct live_places {
  int32_t limit = 4;                // sessions at once (--max-live)
  int32_t max_duration_s = 14400;   // longest audio of a session, seconds; 0 = no limit
  int32_t sample_rate = 16000;      // of audio that comes without a config or WAV header, Hz
  int32_t idle_timeout_s = 30;      // longest a session may go without audio, s; 0 = no limit
  std::atomic<int32_t> running{0};  // places held now
  // Who holds the places: a session's connection may end (its client left, or broke the
  // protocol and was closed by the transport) while its handler still holds the place, its
  // decoder loading. Such a place counts as free for the next client's upgrade, and the next
  // session waits for it to be given back, moments later, instead of being refused.
  std::mutex lock;  // guards holders
  std::condition_variable given_back;
  std::vector<std::shared_ptr<const client_presence>> holders;
};

// The whole, built once by start-up before the listener runs, and outliving it. Every member
// but the atomics and those their locks guard is fixed once the server listens.
struct service_state {
  server_settings server;  // host, port, routes, time-outs, conversion
  std::string api_key;     // what "Authorization: Bearer" must carry; empty = no key asked for
  inference_setup inference;
  model_maker models;
  engine_slot engine;
  engine_queue queue;
  live_places live;
  // What an operator reads: /metrics, and /health, which takes no engine lock.
  server_metrics metrics;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Fills the parts from the settings, as start-up does once the command line has been read, and
// points them at state's metrics.
void set_up_service(service_state& state, const decode_settings& decode,
                    const server_settings& server);

#endif  // VELMORA_SERVER_SERVICE_STATE_H_
