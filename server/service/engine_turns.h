// Who has the engine next. Transcriptions that wait are served shortest audio first, so that a
// short clip does not wait behind every long file queued before it; a waiting request that later
// ones have overtaken max_overtakes times goes next, so that a long file waits at most that many
// later arrivals. A reload keeps its place in arrival order: what came before it runs on the old
// model, what came after on the new one. A running transcription pauses between pieces of its
// audio for a waiting one whose turn would come next and that is shorter than what it has left
// (at most max_overtakes times), so that a short clip need not wait for the end of a long file.
#ifndef VELMORA_SERVER_ENGINE_TURNS_H_
#define VELMORA_SERVER_ENGINE_TURNS_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "server/http/request.h"

// How many later arrivals may be served before a waiting request.
constexpr int max_overtakes = 3;

struct engine_turns {
  struct ticket {
    uint64_t arrival = 0;
    double audio_s = 0;
    bool in_order = false;  // a reload: nothing overtakes it, and it overtakes nothing
    int overtaken = 0;
  };

  bool arrival_order = false;  // every request in arrival order, as reloads (--arrival-order)

  std::mutex lock;  // guards the members below
  std::condition_variable changed;
  std::vector<ticket> waiting;  // in arrival order
  uint64_t next_arrival = 0;
  bool taken = false;   // a request has the engine
  bool paused = false;  // a transcription has paused for the request that has the engine
  uint64_t chosen = 0;  // the ticket whose turn it is, while !taken
  bool has_chosen = false;
};

// Waits for the turn of a request with audio_s seconds of audio (in_order for a reload), until
// it comes or the client leaves (client may be null: it never leaves). True when the turn came:
// the caller has the engine until it calls end_turn. False when the client left: it gave up its
// place.
bool wait_for_turn(engine_turns& turns, double audio_s, bool in_order,
                   const std::shared_ptr<client_presence>& client);

// Gives the engine to the next waiting request, or back to the transcription that paused.
void end_turn(engine_turns& turns);

// For the transcription that has the engine, with seconds_left of its audio to decode: whether
// the request whose turn would come next is a transcription shorter than that, which may run
// in a pause of it.
bool shorter_one_waits(engine_turns& turns, double seconds_left);

// Gives the engine to the request whose turn comes next and returns once that one's turn has
// ended: the caller has the engine again, before any other waiting request.
void pause_for_next(engine_turns& turns);

#endif  // VELMORA_SERVER_ENGINE_TURNS_H_
