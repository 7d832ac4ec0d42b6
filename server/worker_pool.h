// The HTTP server's worker threads: made as connections need them, up to a limit, and handed
// connections last-idle-first. The library's own pool starts all its threads at once and lets
// its idle threads take turns, so under light load every thread of a pool sized for bursts
// would in turn serve requests and keep what a request leaves with its thread (the stack pages
// it touched, the allocator's per-thread cache): resident memory crept up with the pool size.
// Here the few threads that light load needs serve all of it, and the rest exist only once a
// burst has needed them.
#ifndef VELMORA_SERVER_WORKER_POOL_H_
#define VELMORA_SERVER_WORKER_POOL_H_

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The library's task queue interface, which the server object takes through new_task_queue.
// enqueue may be called from any thread; shutdown runs every job already queued, then ends
// and joins the threads. Nothing may be queued after shutdown.
class worker_pool final : public httplib::TaskQueue {
 public:
  explicit worker_pool(size_t max_threads);
  ~worker_pool() override;

  void enqueue(std::function<void()> job) override;
  void shutdown() override;

  // Threads made so far.
  size_t thread_count();

 private:
  // An idle thread, waiting for a job of its own.
  struct idle_thread {
    std::condition_variable wake;
    std::function<void()> job;
  };

  void work(std::function<void()> job);

  const size_t max_threads_;
  std::mutex lock_;  // guards the members below
  std::vector<std::thread> threads_;
  std::vector<idle_thread*> idle_;          // the one that became idle last at the back
  std::deque<std::function<void()>> jobs_;  // jobs that found every thread busy
  bool stopping_ = false;
};

#endif  // VELMORA_SERVER_WORKER_POOL_H_
