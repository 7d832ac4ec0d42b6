// A transcription's hold on the engine, from the moment its turn comes to its end: the engine
// lock, the busy mark that /health and the metrics read, and the pauses in which a shorter
// transcription that waits runs before this one goes on (engine_turns.h).
#ifndef VELMORA_SERVER_ENGINE_HOLD_H_
#define VELMORA_SERVER_ENGINE_HOLD_H_

#include <chrono>
#include <mutex>

#include "engine/velmora.h"
#include "server/service/service_state.h"

struct engine_hold {
  // Takes engine.engine_lock; the caller's turn has come (wait_for_turn).
  explicit engine_hold(engine_slot& e);
  // Releases the lock, then ends the turn.
  ~engine_hold();
  engine_hold(const engine_hold&) = delete;
  engine_hold& operator=(const engine_hold&) = delete;

  engine_slot& engine;
  std::unique_lock<std::mutex> engine_lock;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration paused{};  // not counted as engine time
  int pauses = 0;
};

// Whether a run with seconds_left of its audio to decode is to pause, at most max_overtakes
// times, for a waiting transcription whose turn comes next and that is shorter than that.
bool pause_wanted(engine_hold& hold, double seconds_left);

// The pause: gives up the lock and the turn until that one has ended, and takes them back. Each
// request's settings travel with it, so nothing of the other one's stays behind. On the thread
// that holds the lock.
void pause_for_shorter(engine_hold& hold);

// Sets the run record's pause callbacks to the two above, for a run made on the thread that
// holds the lock, while hold lives.
void allow_pauses(velmora_full_params& params, engine_hold& hold);

#endif  // VELMORA_SERVER_ENGINE_HOLD_H_
