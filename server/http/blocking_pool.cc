/*
 * Runs queued jobs on threads that submit_blocking starts on demand and stop_blocking_pool joins;
 * they share the pool's state under its lock, released while a job runs.
 */
#include "server/http/blocking_pool.h"

#include <utility>

namespace {

void work(blocking_pool& pool) {
  std::unique_lock<std::mutex> hold(pool.lock);
  for (;;) {
    ++pool.idle;
    pool.work.wait(hold, [&] { return pool.stopping || !pool.jobs.empty(); });
    --pool.idle;
    if (pool.jobs.empty()) return;  // stopping, and nothing left to run
    std::function<void()> job = std::move(pool.jobs.front());
    pool.jobs.pop_front();
    hold.unlock();
    job();
    job = nullptr;  // what the job holds goes on this thread, before the next one starts
    hold.lock();
  }
}

}  // namespace

void submit_blocking(blocking_pool& pool, std::function<void()> job) {
  std::lock_guard<std::mutex> hold(pool.lock);
  pool.jobs.push_back(std::move(job));
  // idle still counts a thread that was notified but has not woken, so it is compared with the
  // queue: one idle thread and two queued jobs start another.
  if (pool.idle < pool.jobs.size() && pool.threads.size() < pool.max_threads) {
    pool.threads.emplace_back(work, std::ref(pool));
  }
  pool.work.notify_one();
}

void stop_blocking_pool(blocking_pool& pool) {
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    pool.stopping = true;
  }
  pool.work.notify_all();
  // Joined without the lock, which the threads need to finish the queue.
  for (std::thread& t : pool.threads) t.join();
  pool.threads.clear();
}
