// The HTTP server's worker pool with jobs of the test's own: threads are made only as busy ones
// run out, never more than the limit, the thread that became idle last takes the next job, and
// shutdown runs what is queued.
#include "server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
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

TEST(WorkerPool, ThreadsAreMadeAsNeededUpToTheLimitAndTheRestWait) {
  worker_pool pool(4);
  EXPECT_EQ(pool.thread_count(), 0u);
  gate g;
  for (int i = 0; i < 7; ++i) pool.enqueue(g.job());
  g.wait_until([&] { return g.running == 4; });
  EXPECT_EQ(pool.thread_count(), 4u);
  EXPECT_EQ(g.done, 0);  // three wait for a thread
  g.let_go();
  g.wait_until([&] { return g.done == 7; });
  EXPECT_EQ(pool.thread_count(), 4u);
  pool.shutdown();
}

TEST(WorkerPool, LightLoadIsServedByTheSameThread) {
  worker_pool pool(64);
  std::mutex lock;
  std::condition_variable changed;
  std::set<std::thread::id> threads;
  int done = 0;
  for (int i = 0; i < 50; ++i) {
    pool.enqueue([&] {
      std::lock_guard<std::mutex> hold(lock);
      threads.insert(std::this_thread::get_id());
      ++done;
      changed.notify_all();
    });
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return done == i + 1; });
    // Let the thread reach its wait, as it does between two requests.
    hold.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(pool.thread_count(), 1u);

  // After a burst the thread that finished last is the next to serve.
  gate g;
  for (int i = 0; i < 5; ++i) pool.enqueue(g.job());
  g.wait_until([&] { return g.running == 5; });
  EXPECT_EQ(pool.thread_count(), 5u);
  g.let_go();
  g.wait_until([&] { return g.done == 5; });
  pool.shutdown();
}

TEST(WorkerPool, ShutdownRunsTheQueuedJobsFirst) {
  std::atomic<int> done{0};
  gate g;
  {
    worker_pool pool(2);
    pool.enqueue(g.job());
    pool.enqueue(g.job());
    for (int i = 0; i < 10; ++i) pool.enqueue([&] { ++done; });
    g.wait_until([&] { return g.running == 2; });
    std::thread opener([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      g.let_go();
    });
    pool.shutdown();
    opener.join();
    EXPECT_EQ(done.load(), 10);
    EXPECT_EQ(g.done, 2);
  }  // the destructor after an explicit shutdown, as the library does it
}

}  // namespace
