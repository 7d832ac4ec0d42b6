#include "server/service/engine_turns.h"

#include <algorithm>
#include <chrono>

namespace {

// How often a waiting request looks whether its client is still there.
constexpr auto client_check = std::chrono::milliseconds(200);

// The ticket whose turn comes next, among those that wait; waiting is not empty.
size_t next_ticket(const std::vector<engine_turns::ticket>& waiting) {
  // Nothing overtakes a reload, nor does it overtake: only those that arrived before the first
  // waiting reload are candidates, and when that reload is the first to have arrived, its turn
  // has come.
  size_t candidates = waiting.size();
  for (size_t i = 0; i < waiting.size(); ++i) {
    if (waiting[i].in_order) {
      candidates = i;
      break;
    }
  }
  if (candidates == 0) return 0;
  for (size_t i = 0; i < candidates; ++i) {
    if (waiting[i].overtaken >= max_overtakes) return i;  // the earliest that waited its most
  }
  size_t best = 0;
  for (size_t i = 1; i < candidates; ++i) {
    if (waiting[i].audio_s < waiting[best].audio_s) best = i;
  }
  return best;
}

// Chooses the next turn when the engine is free and nobody has been chosen yet.
void choose(engine_turns& turns) {
  if (turns.taken || turns.has_chosen || turns.waiting.empty()) return;
  const size_t next = next_ticket(turns.waiting);
  for (size_t i = 0; i < next; ++i) ++turns.waiting[i].overtaken;
  turns.chosen = turns.waiting[next].arrival;
  turns.has_chosen = true;
  turns.changed.notify_all();
}

// The waiting transcription that may run in a pause of the running one: the one whose turn comes
// next, unless it is a reload (which would take the model from under the paused transcription)
// or a pause is under way already. Null when there is none.
const engine_turns::ticket* pause_candidate(const engine_turns& turns) {
  if (turns.waiting.empty() || turns.paused) return nullptr;
  const engine_turns::ticket& next = turns.waiting[next_ticket(turns.waiting)];
  return next.in_order ? nullptr : &next;
}

void remove_ticket(engine_turns& turns, uint64_t arrival) {
  turns.waiting.erase(
      std::remove_if(turns.waiting.begin(), turns.waiting.end(),
                     [arrival](const engine_turns::ticket& t) { return t.arrival == arrival; }),
      turns.waiting.end());
}

}  // namespace

bool wait_for_turn(engine_turns& turns, double audio_s, bool in_order,
                   const std::shared_ptr<client_presence>& client) {
  std::unique_lock<std::mutex> hold(turns.lock);
  engine_turns::ticket mine;
  mine.arrival = turns.next_arrival++;
  mine.audio_s = audio_s;
  mine.in_order = in_order || turns.arrival_order;
  turns.waiting.push_back(mine);
  choose(turns);
  for (;;) {
    if (turns.has_chosen && turns.chosen == mine.arrival) {
      turns.has_chosen = false;
      turns.taken = true;
      remove_ticket(turns, mine.arrival);
      return true;
    }
    if (client != nullptr && client->gone.load()) {
      remove_ticket(turns, mine.arrival);
      choose(turns);
      return false;
    }
    turns.changed.wait_for(hold, client_check);
  }
}

void end_turn(engine_turns& turns) {
  std::lock_guard<std::mutex> hold(turns.lock);
  if (turns.paused) {
    turns.paused = false;  // the engine goes back to the transcription that paused
    turns.changed.notify_all();
    return;
  }
  turns.taken = false;
  choose(turns);
}

bool shorter_one_waits(engine_turns& turns, double seconds_left) {
  std::lock_guard<std::mutex> hold(turns.lock);
  const engine_turns::ticket* next = pause_candidate(turns);
  return next != nullptr && next->audio_s < seconds_left;
}

void pause_for_next(engine_turns& turns) {
  std::unique_lock<std::mutex> hold(turns.lock);
  // Those that waited may have left since.
  if (pause_candidate(turns) == nullptr) return;
  turns.paused = true;
  turns.taken = false;
  choose(turns);
  turns.changed.wait(hold, [&] { return !turns.paused; });
}
