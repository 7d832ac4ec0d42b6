#include "server/http/answer_writing.h"

#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <functional>
#include <mutex>
#include <utility>

#include "console/console_lines.h"
#include "server/http/answer_bytes.h"
#include "server/http/pool_mailbox.h"

namespace {

using namespace asio::experimental::awaitable_operators;
using steady = std::chrono::steady_clock;

// Streamed pieces that a slow client has not taken yet, before the stream waits for it.
constexpr size_t stream_backlog_bytes = 1 << 20;

// What a request handed to the blocking pool sends back beside its streamed pieces.
struct job_answer {
  http_answer answer;
  bool head_ready = false;  // answer may be read (its stream has been taken out)
  bool streaming = false;   // the answer is a stream, whose pieces follow
};

// A request handed to the blocking pool and its way back: the answer, and for a streamed answer
// its pieces.
using job_link = pool_mailbox<std::string, job_answer>;

// What a client's socket shows once it is said to be readable.
enum class peer_state { closed, sending, quiet };

// The reactor may call a socket readable when nothing is there (an edge left over from the
// body's last read): that is quiet, and the watch goes on.
peer_state peek_peer(connection& c) {
  char byte;
  const ssize_t n = ::recv(c.stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return peer_state::sending;
  if (n == 0) return peer_state::closed;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? peer_state::quiet
                                                                   : peer_state::closed;
}

// Waits for the job to return, taking nothing more from it.
asio::awaitable<void> wait_until_finished(job_link& link) {
  finish_strand(link);
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(link.lock);
      if (link.job_done) co_return;
      take_on_strand(link);
    }
    co_await wait_for_news(link.wake);
  }
}

// Writes a streamed answer: its head, then each piece as a chunk as the job produces it, then
// the last chunk. The connection closes after it: a stream may end early.
asio::awaitable<bool> stream_answer(request_context& r, const http_request& request,
                                    job_link& link) {
  answer_framing framing;
  framing.keep_alive = false;
  framing.chunked = true;
  note_answer(r, request, link.extra.answer);
  bool alive = co_await write_bytes(
      r, answer_head(link.extra.answer, r.listener.settings.default_headers, framing));
  // A drain's end tells the stream its client is gone: it ends there.
  while (alive && !request.client->gone) {
    std::string out;
    bool finished = false;
    {
      std::lock_guard<std::mutex> hold(link.lock);
      for (const std::string& piece : take_on_strand(link)) out += piece;
      finished = link.job_done;
    }
    if (!out.empty()) alive = co_await write_bytes(r, chunk_bytes(out));
    if (!alive) break;
    if (finished) {
      alive = co_await write_bytes(r, chunk_bytes(""));
      break;
    }
    if (out.empty()) {
      co_await wait_for_news(link.wake);
    }
  }
  if (!alive || request.client->gone) {
    request.client->gone = true;
    co_await wait_until_finished(link);
  }
  co_return false;
}

}  // namespace

void note_answer(request_context& r, const http_request& request, http_answer& answer) {
  if (!request.request_id.empty() && !answer_has_header(answer, "X-Request-Id")) {
    set_header(answer, "X-Request-Id", request.request_id);
  }
  r.answered.status = answer.status;
  r.answered.audio_s = answer.audio_s;
}

asio::awaitable<bool> write_bytes(request_context& r, const std::string& bytes) {
  r.c.stream.expires_after(std::chrono::seconds(r.listener.settings.write_timeout_s));
  auto [ec, n] = co_await asio::async_write(r.c.stream, asio::buffer(bytes), use_tuple);
  r.c.stream.expires_never();
  r.answered.bytes_sent += n;
  co_return !ec;
}

asio::awaitable<bool> write_answer(request_context& r, const http_request& request,
                                   http_answer& answer, bool keep_alive) {
  const transport_settings& settings = r.listener.settings;
  if (answer.status >= 400 && settings.on_error) settings.on_error(request, answer);
  note_answer(r, request, answer);
  answer_framing framing;
  framing.keep_alive = keep_alive;
  framing.content_length = answer.body.size();
  std::string bytes = answer_head(answer, settings.default_headers, framing);
  if (request.method != "HEAD") bytes += answer.body;
  const bool written = co_await write_bytes(r, bytes);
  co_return written;
}

void run_handler(const http_listener& listener, const compiled_route& route,
                 const http_request& request, http_answer& answer) {
  const line_origin_scope origin(request.request_id);
  try {
    route.spec.handler(request, answer);
  } catch (...) {
    answer.stream = nullptr;
    if (listener.settings.on_exception) {
      listener.settings.on_exception(request, answer, std::current_exception());
    } else {
      answer.status = 500;
    }
  }
}

asio::awaitable<bool> answer_on_pool(request_context& r, const compiled_route& route,
                                     std::shared_ptr<http_request> request, bool keep_alive) {
  auto link = std::make_shared<job_link>(r.c.stream.get_executor());
  http_listener& listener = r.listener;
  submit_blocking(listener.pool, [link, request, &route, &listener] {
    // The stream's lines too are the request's.
    const line_origin_scope origin(request->request_id);
    http_answer answer;
    run_handler(listener, route, *request, answer);
    std::function<void(event_sink&)> stream = std::move(answer.stream);
    answer.stream = nullptr;
    {
      std::lock_guard<std::mutex> hold(link->lock);
      link->extra.answer = std::move(answer);
      link->extra.head_ready = true;
      link->extra.streaming = stream != nullptr;
      if (!stream) link->job_done = true;
    }
    link->notify_strand();
    if (!stream) return;
    event_sink sink{[&link](const std::string& piece) {
      return piece.empty() || send_to_strand(*link, piece, stream_backlog_bytes);
    }};
    stream(sink);
    stream = nullptr;  // the run and the engine lock it holds go on this thread
    finish_job(*link);
  });

  // Until the answer is ready, a client that closes its connection is told to its request.
  bool watching = true;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(link->lock);
      if (link->extra.head_ready) break;
    }
    if (watching && !request->client->gone) {
      auto done = co_await (wait_for_news(link->wake) ||
                            r.c.stream.socket().async_wait(tcp::socket::wait_read, use_tuple));
      if (done.index() == 1) {
        const peer_state peer = peek_peer(r.c);
        if (peer == peer_state::closed) request->client->gone = true;
        // The next request has begun to arrive: nothing more to see.
        if (peer == peer_state::sending) watching = false;
      }
    } else {
      co_await wait_for_news(link->wake);
    }
  }

  if (request->client->gone) {
    r.answered.status = 499;
    co_await wait_until_finished(*link);
    co_return false;
  }
  if (!link->extra.streaming) {
    const bool written = co_await write_answer(r, *request, link->extra.answer, keep_alive);
    const bool kept = written && keep_alive;
    co_return kept;
  }
  const bool streamed = co_await stream_answer(r, *request, *link);
  co_return streamed;
}
