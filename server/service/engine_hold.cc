/*
 * Holds the engine for one run, lending it to shorter runs in between. The constructor takes the
 * mutex once the turn has come, the callbacks may give up both and regain them during decoding,
 * and the destructor releases them. Time spent paused is summed so that it counts as waiting, not
 * as engine use.
 */
#include "server/service/engine_hold.h"

#include "server/records/metrics.h"
#include "server/service/engine_turns.h"

namespace {

bool on_pause_wanted(double seconds_left, void* user_data) {
  return pause_wanted(*static_cast<engine_hold*>(user_data), seconds_left);
}

void on_pause(velmora_context*, void* user_data) {
  pause_for_shorter(*static_cast<engine_hold*>(user_data));
}

}  // namespace

bool pause_wanted(engine_hold& hold, double seconds_left) {
  return hold.pauses < max_overtakes && shorter_one_waits(hold.engine.turns, seconds_left);
}

void pause_for_shorter(engine_hold& hold) {
  ++hold.pauses;
  const auto start = std::chrono::steady_clock::now();
  // The shorter run needs this same mutex, so it must be free before the wait.
  hold.engine_lock.unlock();
  pause_for_next(hold.engine.turns);
  hold.engine_lock.lock();
  // The other run's hold cleared the mark when it ended.
  hold.engine.busy = true;
  hold.paused += std::chrono::steady_clock::now() - start;
}

engine_hold::engine_hold(engine_slot& e, std::chrono::steady_clock::time_point asked_at)
    : engine(e), engine_lock(e.engine_lock), asked(asked_at) {
  engine.busy = true;
}

engine_times times_of_run(const engine_hold& hold,
                          std::chrono::steady_clock::time_point run_began) {
  using seconds = std::chrono::duration<double>;
  engine_times times;
  // Asked at 0 s, held and begun at 2 s, paused for 3 s and finished at 10 s gives wait 5 and
  // decode 5.
  times.wait_s = seconds(hold.since - hold.asked + hold.paused).count();
  times.decode_s = seconds(std::chrono::steady_clock::now() - run_began - hold.paused).count();
  return times;
}

engine_hold::~engine_hold() {
  engine.busy = false;
  // The lock may be missing if an exception left a pause halfway.
  if (engine_lock.owns_lock()) engine_lock.unlock();
  end_turn(engine.turns);
  if (engine.metrics != nullptr) {
    record_engine_busy(
        *engine.metrics,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - since - paused).count());
  }
}

void allow_pauses(velmora_full_params& params, engine_hold& hold) {
  params.pause_wanted_callback = on_pause_wanted;
  params.pause_wanted_callback_user_data = &hold;
  params.pause_callback = on_pause;
  params.pause_callback_user_data = &hold;
}
