#include "server/http/websocket_session.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "server/http/access_rules.h"

namespace {

namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using steady = std::chrono::steady_clock;

// The largest message a client may send.
constexpr size_t max_message_bytes = 16 << 20;
// What may wait for the handler: a client that sends faster than its handler takes messages
// is not read further until the handler has caught up.
constexpr size_t max_waiting_bytes = 2 * max_message_bytes;
constexpr size_t read_piece_bytes = 64 * 1024;

// A session between its handler (on a blocking thread) and the connection's coroutines (on
// its strand, which alone touches wake).
struct session_link : std::enable_shared_from_this<session_link> {
  explicit session_link(asio::any_io_executor executor) : wake(executor), space(executor) {}

  asio::steady_timer wake;   // the writer waits on it
  asio::steady_timer space;  // the reader waits on it while too much waits for the handler

  std::mutex lock;  // guards the members below
  std::condition_variable arrived;
  std::deque<websocket_message> incoming;
  size_t incoming_bytes = 0;
  bool reader_waits = false;  // for space
  std::deque<websocket_message> outgoing;
  bool peer_gone = false;    // reading ended: no more messages will arrive
  bool close_asked = false;  // the handler or a drain asked for the close below
  int close_status = websocket_normal_close;
  std::string close_reason;
  bool finished = false;  // the handler has returned

  void notify_writer() {
    asio::post(wake.get_executor(), [self = shared_from_this()] { self->wake.cancel(); });
  }

  void notify_reader() {
    asio::post(space.get_executor(), [self = shared_from_this()] { self->space.cancel(); });
  }

  void ask_close(int status, const std::string& reason) {
    {
      std::lock_guard<std::mutex> hold(lock);
      if (close_asked) return;
      close_asked = true;
      close_status = status;
      close_reason = reason.substr(0, 123);
    }
    notify_writer();
  }
};

websocket_peer peer_of(const std::shared_ptr<session_link>& link) {
  websocket_peer peer;
  peer.receive = [link](websocket_message& message) {
    std::unique_lock<std::mutex> hold(link->lock);
    link->arrived.wait(hold, [&] { return !link->incoming.empty() || link->peer_gone; });
    if (link->incoming.empty()) return false;
    message = std::move(link->incoming.front());
    link->incoming.pop_front();
    link->incoming_bytes -= message.data.size();
    if (link->reader_waits && link->incoming_bytes <= max_waiting_bytes / 2) {
      link->reader_waits = false;
      link->notify_reader();
    }
    return true;
  };
  peer.send = [link](const websocket_message& message) {
    {
      std::lock_guard<std::mutex> hold(link->lock);
      if (link->peer_gone || link->close_asked) return false;
      link->outgoing.push_back(message);
    }
    link->notify_writer();
    return true;
  };
  peer.close = [link](int status, const std::string& reason) { link->ask_close(status, reason); };
  return peer;
}

using ws_stream = websocket::stream<beast::tcp_stream&>;

// Messages are read a piece at a time, so that one past max_message_bytes is refused with a
// reason of our own (the library's own limit would close without one) and dropped as it comes.
asio::awaitable<void> read_messages(ws_stream& ws, session_link& link) {
  beast::flat_buffer buffer;
  bool dropping = false;  // the rest of a message too large
  for (;;) {
    auto [ec, n] = co_await ws.async_read_some(buffer, read_piece_bytes, use_tuple);
    if (ec) break;
    if (!dropping && buffer.size() > max_message_bytes) {
      dropping = true;
      link.ask_close(websocket_too_big, "message larger than " +
                                            std::to_string(max_message_bytes >> 20) + " MiB");
    }
    if (dropping) {
      buffer.consume(buffer.size());
      continue;
    }
    if (!ws.is_message_done()) continue;
    websocket_message message;
    message.binary = ws.got_binary();
    message.data = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    bool full = false;
    {
      std::lock_guard<std::mutex> hold(link.lock);
      // Once the handler has returned, nothing takes messages any more.
      if (!link.finished) {
        link.incoming_bytes += message.data.size();
        link.incoming.push_back(std::move(message));
      }
      full = link.incoming_bytes > max_waiting_bytes && !link.finished;
      link.reader_waits = full;
    }
    link.arrived.notify_one();
    if (full) co_await wait_for_news(link.space);
  }
  {
    std::lock_guard<std::mutex> hold(link.lock);
    link.peer_gone = true;
  }
  link.arrived.notify_all();
  link.wake.cancel();  // the writer has nothing more to do
}

asio::awaitable<void> write_messages(ws_stream& ws, session_link& link) {
  for (;;) {
    std::deque<websocket_message> out;
    bool close = false;
    bool peer_gone = false;
    int status = websocket_normal_close;
    std::string reason;
    {
      std::lock_guard<std::mutex> hold(link.lock);
      out.swap(link.outgoing);
      peer_gone = link.peer_gone;
      close = link.close_asked || link.finished;
      status = link.close_status;
      reason = link.close_reason;
    }
    if (peer_gone) co_return;
    for (const websocket_message& message : out) {
      ws.binary(message.binary);
      auto [ec, n] = co_await ws.async_write(asio::buffer(message.data), use_tuple);
      if (ec) co_return;
    }
    if (close && out.empty()) {
      websocket::close_reason why;
      why.code = static_cast<std::uint16_t>(status);
      why.reason = reason;
      // A reader held back for space reads on, to the client's answer to the close.
      link.space.cancel();
      co_await ws.async_close(why, use_tuple);
      co_return;
    }
    if (out.empty()) {
      co_await wait_for_news(link.wake);
    }
  }
}

}  // namespace

asio::awaitable<void> serve_websocket(http_listener& listener, connection& c,
                                      beast::flat_buffer& buffer,
                                      beast::http::request<beast::http::string_body> upgrade,
                                      const compiled_route& route,
                                      std::shared_ptr<http_request> request) {
  const transport_settings& settings = listener.settings;
  ws_stream ws(c.stream);
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = std::chrono::seconds(30);
  // A client that neither sends nor answers pings for the request time is gone.
  timeout.idle_timeout = std::chrono::seconds(settings.request_timeout_s);
  timeout.keep_alive_pings = true;
  ws.set_option(timeout);
  ws.read_message_max(0);  // no limit of the library's: read_messages keeps its own
  // The route's subprotocol, when the client offers it: a browser refuses a session that
  // answers none of those it offered.
  std::string subprotocol;
  for (const std::string& offered : offered_subprotocols(*request)) {
    if (!route.spec.websocket_protocol.empty() && offered == route.spec.websocket_protocol) {
      subprotocol = offered;
    }
  }
  ws.set_option(websocket::stream_base::decorator(
      [&settings, subprotocol, id = request->request_id](websocket::response_type& answer) {
        for (const header_field& field : settings.default_headers) {
          answer.set(field.name, field.value);
        }
        if (!id.empty()) answer.set("X-Request-Id", id);
        if (!subprotocol.empty()) {
          answer.set(beast::http::field::sec_websocket_protocol, subprotocol);
        }
      }));
  // A client sends no frame before the answer to its upgrade: nothing buffered belongs to it.
  buffer.consume(buffer.size());
  auto [accept_error] = co_await ws.async_accept(upgrade, use_tuple);
  if (accept_error) co_return;
  c.stream.expires_never();

  auto link = std::make_shared<session_link>(c.stream.get_executor());
  c.on_cut = [link] { link->ask_close(websocket_going_away, "server stopping"); };
  submit_blocking(listener.pool, [link, request, &route] {
    websocket_peer peer = peer_of(link);
    try {
      route.spec.upgrade(*request, peer);
    } catch (...) {
      link->ask_close(1011, "internal error");
    }
    {
      std::lock_guard<std::mutex> hold(link->lock);
      link->finished = true;
    }
    link->notify_writer();
  });

  co_await (read_messages(ws, *link) && write_messages(ws, *link));
  c.on_cut = nullptr;
  // The handler may still be at work: it learns that the session is over, and the pool holds
  // what it needs.
  {
    std::lock_guard<std::mutex> hold(link->lock);
    link->peer_gone = true;
  }
  link->arrived.notify_all();
}
