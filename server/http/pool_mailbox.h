// The way between a job on the blocking pool and its connection's coroutines on the
// connection's strand: the one mailbox that both a blocking route's answer (answer_writing.cc)
// and a WebSocket session (websocket_session.cc) use. Private to server/http.
//
// Messages go each way in order. The job waits on changed; the strand's coroutines wait on wake,
// which only the strand touches: the job posts its cancel there (notify_strand), so that a
// coroutine that looked at the mailbox and found nothing is woken by whatever comes after. A
// side that is done says so (job_done, strand_done), after which the other sends it nothing.
#ifndef VELMORA_SERVER_HTTP_POOL_MAILBOX_H_
#define VELMORA_SERVER_HTTP_POOL_MAILBOX_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "server/http/connection.h"
#include "server/http/websocket.h"

// What a mailbox carries beside its messages, guarded by its lock: nothing.
struct no_extra {};

// The bytes a message holds against a side's budget: a WebSocket message's record counts too,
// so that empty messages fill a budget as well.
inline size_t message_bytes(const std::string& piece) { return piece.size(); }
inline size_t message_bytes(const websocket_message& message) {
  return message.data.size() + websocket_message_overhead;
}

template <typename Message, typename Extra = no_extra>
struct pool_mailbox : std::enable_shared_from_this<pool_mailbox<Message, Extra>> {
  explicit pool_mailbox(asio::any_io_executor strand) : wake(strand) {}

  asio::steady_timer wake;  // the strand's coroutines wait on it (wait_for_news)

  std::mutex lock;                  // guards the members below
  std::condition_variable changed;  // the job waits on it
  std::deque<Message> to_strand;    // sent by the job, not taken by the strand yet
  size_t to_strand_bytes = 0;
  std::deque<Message> to_job;  // sent by the strand, not taken by the job yet
  size_t to_job_bytes = 0;
  bool strand_held = false;  // the strand waits until the job has taken some of to_job
  bool job_done = false;     // the job has returned: nothing more comes from it
  bool strand_done = false;  // the connection takes nothing more
  Extra extra;               // what the route's way needs beside the messages

  // Wakes the strand's coroutines, from any thread.
  void notify_strand() {
    asio::post(wake.get_executor(), [self = this->shared_from_this()] { self->wake.cancel(); });
  }
};

// On the job's thread: queues message for the strand, first waiting while budget bytes or more
// wait for it (0: no budget). False, and nothing queued, once the strand is done.
template <typename Message, typename Extra>
bool send_to_strand(pool_mailbox<Message, Extra>& box, Message message, size_t budget = 0) {
  std::unique_lock<std::mutex> hold(box.lock);
  box.changed.wait(hold,
                   [&] { return box.strand_done || budget == 0 || box.to_strand_bytes < budget; });
  if (box.strand_done) return false;
  box.to_strand_bytes += message_bytes(message);
  box.to_strand.push_back(std::move(message));
  hold.unlock();
  box.notify_strand();
  return true;
}

// On the strand, lock held: takes everything the job has sent, and lets a job held back by its
// budget go on.
template <typename Message, typename Extra>
std::deque<Message> take_on_strand(pool_mailbox<Message, Extra>& box) {
  std::deque<Message> taken;
  taken.swap(box.to_strand);
  box.to_strand_bytes = 0;
  box.changed.notify_all();
  return taken;
}

// On the strand: queues message for the job, unless the job is done. True when more than budget
// bytes now wait for the job: the strand is then held (strand_held) until the job has taken
// half of them, and should send nothing more before.
template <typename Message, typename Extra>
bool send_to_job(pool_mailbox<Message, Extra>& box, Message message, size_t budget) {
  bool full = false;
  {
    std::lock_guard<std::mutex> hold(box.lock);
    if (!box.job_done) {
      box.to_job_bytes += message_bytes(message);
      box.to_job.push_back(std::move(message));
    }
    full = box.to_job_bytes > budget && !box.job_done;
    box.strand_held = full;
  }
  box.changed.notify_all();
  return full;
}

// On the strand: waits while the strand is held (send_to_job).
template <typename Message, typename Extra>
asio::awaitable<void> wait_while_held(pool_mailbox<Message, Extra>& box) {
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(box.lock);
      if (!box.strand_held) co_return;
    }
    co_await wait_for_news(box.wake);
  }
}

// On the job's thread: waits for the strand's next message, until deadline at the most. message
// when one came; over once the strand is done and nothing of it is left. Lets a held strand go
// on once half its budget is free.
template <typename Message, typename Extra>
websocket_receive receive_on_job_until(pool_mailbox<Message, Extra>& box, Message& message,
                                       size_t budget,
                                       std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> hold(box.lock);
  const auto ready = [&] { return !box.to_job.empty() || box.strand_done; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    box.changed.wait(hold, ready);
  } else if (!box.changed.wait_until(hold, deadline, ready)) {
    return websocket_receive::timed_out;
  }
  if (box.to_job.empty()) return websocket_receive::over;
  message = std::move(box.to_job.front());
  box.to_job.pop_front();
  box.to_job_bytes -= message_bytes(message);
  if (box.strand_held && box.to_job_bytes <= budget / 2) {
    box.strand_held = false;
    hold.unlock();
    box.notify_strand();
  }
  return websocket_receive::message;
}

// On the job's thread: waits for the strand's next message. False once the strand is done and
// nothing of it is left.
template <typename Message, typename Extra>
bool receive_on_job(pool_mailbox<Message, Extra>& box, Message& message, size_t budget) {
  return receive_on_job_until(box, message, budget, std::chrono::steady_clock::time_point::max()) ==
         websocket_receive::message;
}

// Ends a side: the job, once it has returned (from its thread), or the strand, once the
// connection takes nothing more (on the strand, which also stops holding itself back).
template <typename Message, typename Extra>
void finish_job(pool_mailbox<Message, Extra>& box) {
  {
    std::lock_guard<std::mutex> hold(box.lock);
    box.job_done = true;
  }
  box.notify_strand();
}

template <typename Message, typename Extra>
void finish_strand(pool_mailbox<Message, Extra>& box) {
  {
    std::lock_guard<std::mutex> hold(box.lock);
    box.strand_done = true;
    box.strand_held = false;
  }
  box.changed.notify_all();
}

#endif  // VELMORA_SERVER_HTTP_POOL_MAILBOX_H_
