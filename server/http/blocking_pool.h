// Threads for the work that blocks (the engine routes: reading audio, ffmpeg, the engine), so
// that it never holds one of the I/O threads. A thread is made when a job finds every thread
// busy, up to a limit; beyond it jobs wait their turn.
#ifndef VELMORA_SERVER_HTTP_BLOCKING_POOL_H_
#define VELMORA_SERVER_HTTP_BLOCKING_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct blocking_pool {
  size_t max_threads = 1;

  std::mutex lock;  // guards the members below
  std::condition_variable work;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> threads;
  size_t idle = 0;
  bool stopping = false;
};

// Queues job; any thread may call it. Nothing may be queued once stop_blocking_pool began.
void submit_blocking(blocking_pool& pool, std::function<void()> job);

// Runs every job already queued, then ends and joins the threads.
void stop_blocking_pool(blocking_pool& pool);

#endif  // VELMORA_SERVER_HTTP_BLOCKING_POOL_H_
