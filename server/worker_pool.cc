/*
 * Hands a job to the thread that idled last, else to a new thread, else to a queue that workers
 * empty before idling or stopping. Handover goes through an idle_thread on the worker's own stack.
 * One mutex guards the shared lists; jobs run outside it.
 */
#include "server/worker_pool.h"

#include <algorithm>
#include <system_error>

worker_pool::worker_pool(size_t max_threads) : max_threads_(std::max<size_t>(1, max_threads)) {}

worker_pool::~worker_pool() { shutdown(); }

void worker_pool::enqueue(std::function<void()> job) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!idle_.empty()) {
    idle_thread* last = idle_.back();
    idle_.pop_back();
    last->job = std::move(job);
    last->wake.notify_one();
    return;
  }
  if (threads_.size() < max_threads_) {
    try {
      // Copied, not moved, so the job is still intact for the queue if the thread cannot start.
      threads_.emplace_back(&worker_pool::work, this, job);
      return;
    } catch (const std::system_error&) {
      // The system has no thread to spare: the job waits for one of those that exist.
    }
  }
  jobs_.push_back(std::move(job));
}

void worker_pool::shutdown() {
  std::vector<std::thread> ending;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    for (idle_thread* idle : idle_) idle->wake.notify_one();
    // Joining must happen without the lock, which workers need to finish; a repeated call finds
    // nothing to join.
    ending.swap(threads_);
  }
  for (std::thread& t : ending) t.join();
}

size_t worker_pool::thread_count() {
  std::lock_guard<std::mutex> hold(lock_);
  return threads_.size();
}

void worker_pool::work(std::function<void()> job) {
  idle_thread self;
  while (job) {
    job();
    job = nullptr;
    std::unique_lock<std::mutex> hold(lock_);
    if (!jobs_.empty()) {
      job = std::move(jobs_.front());
      jobs_.pop_front();
      continue;
    }
    if (stopping_) break;
    idle_.push_back(&self);
    self.wake.wait(hold, [&] { return self.job || stopping_; });
    if (self.job) {
      job = std::move(self.job);
      // A moved-from function may still test non-empty, which would end the next wait early.
      self.job = nullptr;
    } else {
      // Only enqueue takes a thread off the list; woken by stopping_, it must remove its own
      // pointer before self is destroyed.
      idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
    }
  }
}
