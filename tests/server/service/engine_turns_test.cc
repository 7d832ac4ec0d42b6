// The order in which waiting requests get the engine: shortest audio first, a bound on how often
// one is overtaken, reloads in arrival order, and clients that leave while they wait.
#include "server/service/engine_turns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct request_spec {
  std::string name;
  double audio_s;
  bool in_order = false;
};

// Joins the queue on a thread of its own, notes its name when its turn comes and ends it; once
// constructed, it waits.
struct queued_request {
  std::thread thread;
  queued_request(engine_turns& turns, const request_spec& r, std::mutex& lock,
                 std::vector<std::string>& order) {
    size_t before = 0;
    {
      std::lock_guard<std::mutex> hold(turns.lock);
      before = turns.waiting.size();
    }
    thread = std::thread([&turns, r, &lock, &order] {
      if (!wait_for_turn(turns, r.audio_s, r.in_order, nullptr)) return;
      {
        std::lock_guard<std::mutex> hold(lock);
        order.push_back(r.name);
      }
      end_turn(turns);
    });
    for (size_t n = 0;;) {
      {
        std::lock_guard<std::mutex> hold(turns.lock);
        n = turns.waiting.size();
      }
      if (n > before) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

// Lets each request of waiting join the queue, one after another, while a first request holds
// the engine; then lets the engine go and returns the order in which they got it.
std::vector<std::string> served_order(const std::vector<request_spec>& waiting,
                                      bool arrival_order = false) {
  engine_turns turns;
  turns.arrival_order = arrival_order;
  EXPECT_TRUE(wait_for_turn(turns, 1, false, nullptr));  // the running one
  std::mutex lock;
  std::vector<std::string> order;
  std::vector<std::unique_ptr<queued_request>> queued;
  for (const request_spec& r : waiting) {
    queued.push_back(std::make_unique<queued_request>(turns, r, lock, order));
  }
  end_turn(turns);
  for (auto& q : queued) q->thread.join();
  return order;
}

TEST(EngineTurns, ShortAudioFirstEachLongFileOvertakenAtMostThreeTimesReloadsInOrder) {
  const struct {
    const char* name;
    std::vector<request_spec> waiting;
    std::vector<std::string> order;
  } cases[] = {
      {"shortest first", {{"long1", 99}, {"long2", 98}, {"clip", 3}}, {"clip", "long2", "long1"}},
      {"equal lengths keep their arrival order", {{"a", 5}, {"b", 5}, {"c", 5}}, {"a", "b", "c"}},
      {"a long file waits at most three later arrivals",
       {{"long", 100}, {"c1", 1}, {"c2", 2}, {"c3", 3}, {"c4", 4}, {"c5", 5}},
       {"c1", "c2", "c3", "long", "c4", "c5"}},
      {"a reload is neither overtaken nor overtakes",
       {{"long", 100}, {"reload", 0, true}, {"clip", 1}},
       {"long", "reload", "clip"}},
      {"what came before a reload is sorted among itself",
       {{"long", 100}, {"short", 2}, {"reload", 0, true}, {"clip", 1}},
       {"short", "long", "reload", "clip"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(served_order(c.waiting), c.order) << c.name;
  }
  // --arrival-order: first come, first served.
  EXPECT_EQ(served_order({{"long1", 99}, {"long2", 98}, {"clip", 3}}, true),
            (std::vector<std::string>{"long1", "long2", "clip"}));
}

TEST(EngineTurns, AClientThatLeavesGivesUpItsPlace) {
  engine_turns turns;
  ASSERT_TRUE(wait_for_turn(turns, 10, false, nullptr));
  auto leaving = std::make_shared<client_presence>();
  auto gave_up =
      std::async(std::launch::async, [&] { return wait_for_turn(turns, 1, false, leaving); });
  auto staying =
      std::async(std::launch::async, [&] { return wait_for_turn(turns, 50, false, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  leaving->gone = true;
  EXPECT_FALSE(gave_up.get());
  end_turn(turns);
  EXPECT_TRUE(staying.get());
  end_turn(turns);
  std::lock_guard<std::mutex> hold(turns.lock);
  EXPECT_TRUE(turns.waiting.empty());
  EXPECT_FALSE(turns.taken);
}

}  // namespace

TEST(EngineTurns, ARunningTranscriptionPausesOnlyForAShorterOneWhoseTurnIsNext) {
  engine_turns turns;
  ASSERT_TRUE(wait_for_turn(turns, 100, false, nullptr));  // the running one
  EXPECT_FALSE(shorter_one_waits(turns, 50)) << "nobody waits";

  std::mutex lock;
  std::vector<std::string> order;
  {
    queued_request reload(turns, {"reload", 0, true}, lock, order);
    EXPECT_FALSE(shorter_one_waits(turns, 50)) << "a reload never runs in a pause";
    pause_for_next(turns);  // returns at once: the reload's turn has not come
    EXPECT_TRUE(order.empty());
    end_turn(turns);
    reload.thread.join();
  }
  ASSERT_TRUE(wait_for_turn(turns, 100, false, nullptr));
  queued_request longer(turns, {"longer", 60}, lock, order);
  EXPECT_FALSE(shorter_one_waits(turns, 50)) << "longer than what is left";
  queued_request clip(turns, {"clip", 3}, lock, order);
  EXPECT_TRUE(shorter_one_waits(turns, 50));
  // The clip runs in the pause; when it ends, the paused one has the engine again, and the
  // longer one still waits.
  pause_for_next(turns);
  EXPECT_EQ(order, std::vector<std::string>({"reload", "clip"}));
  EXPECT_FALSE(shorter_one_waits(turns, 50));
  end_turn(turns);
  longer.thread.join();
  clip.thread.join();
  EXPECT_EQ(order, std::vector<std::string>({"reload", "clip", "longer"}));
}
