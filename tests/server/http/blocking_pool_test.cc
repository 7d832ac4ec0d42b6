// The threads of the routes that block, with jobs of the test's own: threads are made only as
// busy ones run out, never more than the limit, what a job holds goes on its own thread before
// the next job starts there, and a stop runs what is queued.
#include "server/http/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

// Jobs that wait until the test opens the gate.
struct gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  int running = 0;
  int done = 0;

  std::function<void()> job() {
    return [this] {
      std::unique_lock<std::mutex> hold(lock);
      ++running;
      changed.notify_all();
      changed.wait(hold, [this] { return open; });
      --running;
      ++done;
      changed.notify_all();
    };
  }
  void wait_until(const std::function<bool()>& condition) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, condition);
  }
  void let_go() {
    std::lock_guard<std::mutex> hold(lock);
    open = true;
    changed.notify_all();
  }
};

size_t thread_count(blocking_pool& pool) {
  std::lock_guard<std::mutex> hold(pool.lock);
  return pool.threads.size();
}

// Waits until every thread of the pool waits for a job, as between two requests.
void wait_until_idle(blocking_pool& pool) {
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(pool.lock);
      if (pool.idle == pool.threads.size() && pool.jobs.empty()) return;
    }
    std::this_thread::yield();
  }
}

TEST(BlockingPool, ThreadsAreMadeAsNeededUpToTheLimitAndTheRestWait) {
  blocking_pool pool;
  pool.max_threads = 4;
  EXPECT_EQ(thread_count(pool), 0u);
  gate g;
  for (int i = 0; i < 7; ++i) submit_blocking(pool, g.job());
  g.wait_until([&] { return g.running == 4; });
  EXPECT_EQ(thread_count(pool), 4u);
  EXPECT_EQ(g.done, 0);  // three wait for a thread
  g.let_go();
  g.wait_until([&] { return g.done == 7; });
  EXPECT_EQ(thread_count(pool), 4u);
  stop_blocking_pool(pool);
  EXPECT_EQ(thread_count(pool), 0u);
}

TEST(BlockingPool, LightLoadIsServedByTheSameThread) {
  blocking_pool pool;
  pool.max_threads = 64;
  std::mutex lock;
  std::set<std::thread::id> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) {
    submit_blocking(pool, [&] {
      std::lock_guard<std::mutex> hold(lock);
      threads.insert(std::this_thread::get_id());
      ++done;
    });
    wait_until_idle(pool);
  }
  EXPECT_EQ(done.load(), 50);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(thread_count(pool), 1u);

  // A burst makes the threads it needs, and they stay for the next one.
  gate g;
  for (int i = 0; i < 5; ++i) submit_blocking(pool, g.job());
  g.wait_until([&] { return g.running == 5; });
  EXPECT_EQ(thread_count(pool), 5u);
  g.let_go();
  g.wait_until([&] { return g.done == 5; });
  wait_until_idle(pool);
  submit_blocking(pool, [] {});
  wait_until_idle(pool);
  EXPECT_EQ(thread_count(pool), 5u);
  stop_blocking_pool(pool);
}

// Records the thread on which it is destroyed, as a streamed answer releases the engine lock
// on the thread that took it.
struct held_by_job {
  explicit held_by_job(std::thread::id* where) : freed_on(where) {}
  ~held_by_job() { *freed_on = std::this_thread::get_id(); }
  std::thread::id* freed_on;
};

TEST(BlockingPool, WhatAJobHoldsGoesOnItsThreadBeforeTheNextJobStarts) {
  blocking_pool pool;
  pool.max_threads = 1;
  std::thread::id ran_on, freed_on;
  std::atomic<bool> freed_before_next{false};
  std::atomic<bool> next_done{false};
  // The one thread waits at the gate until the job below holds the last copy of what it holds.
  gate g;
  submit_blocking(pool, g.job());
  auto held = std::make_shared<held_by_job>(&freed_on);
  submit_blocking(pool, [held, &ran_on] { ran_on = std::this_thread::get_id(); });
  held.reset();
  submit_blocking(pool, [&] {
    freed_before_next = freed_on == ran_on;
    next_done = true;
  });
  g.let_go();
  stop_blocking_pool(pool);
  EXPECT_TRUE(next_done);
  EXPECT_NE(ran_on, std::thread::id());
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(freed_on, ran_on);
  EXPECT_TRUE(freed_before_next);
}

TEST(BlockingPool, AStopRunsTheQueuedJobsFirst) {
  std::atomic<int> done{0};
  gate g;
  blocking_pool pool;
  pool.max_threads = 2;
  submit_blocking(pool, g.job());
  submit_blocking(pool, g.job());
  for (int i = 0; i < 10; ++i) submit_blocking(pool, [&] { ++done; });
  g.wait_until([&] { return g.running == 2; });
  EXPECT_EQ(done.load(), 0);
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g.let_go();
  });
  stop_blocking_pool(pool);
  opener.join();
  EXPECT_EQ(done.load(), 10);
  EXPECT_EQ(g.done, 2);
}

}  // namespace
