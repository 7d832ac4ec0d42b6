#include "server/http/websocket_session.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "console/console_lines.h"
#include "server/http/access_rules.h"
#include "server/http/pool_mailbox.h"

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

// The close a session's handler, its reader or a drain asks for, sent after the messages queued
// before it: the first one asked for counts.
struct session_close {
  bool asked = false;
  int status = websocket_normal_close;
  std::string reason;
};

// A session between its handler (on a blocking thread) and the connection's coroutines: the
// messages the client sent go to the job, those the handler sends to the strand, whose reader is
// held while more than max_waiting_bytes wait for the handler. strand_done: reading ended, no
// more messages will arrive.
using session_link = pool_mailbox<websocket_message, session_close>;

// Asks for the close, from any thread.
void ask_close(session_link& link, int status, const std::string& reason) {
  {
    std::lock_guard<std::mutex> hold(link.lock);
    if (link.extra.asked) return;
    link.extra.asked = true;
    link.extra.status = status;
    link.extra.reason = reason.substr(0, 123);
  }
  link.notify_strand();
}

websocket_peer peer_of(const std::shared_ptr<session_link>& link) {
  websocket_peer peer;
  peer.receive = [link](websocket_message& message) {
    return receive_on_job(*link, message, max_waiting_bytes);
  };
  peer.send = [link](const websocket_message& message) {
    {
      // Nothing goes after the close.
      std::lock_guard<std::mutex> hold(link->lock);
      if (link->extra.asked) return false;
    }
    return send_to_strand(*link, message);
  };
  peer.close = [link](int status, const std::string& reason) { ask_close(*link, status, reason); };
  return peer;
}

// Without permessage-deflate (the second argument): the server never offers it, and the
// library's compression paths were a fifth of this file's compile time (zlib's whole inflater and
// deflater, and a compressed branch in every read and write).
using ws_stream = websocket::stream<beast::tcp_stream&, false>;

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
      ask_close(link, websocket_too_big,
                "message larger than " + std::to_string(max_message_bytes >> 20) + " MiB");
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
    // Once the handler has returned, nothing takes messages any more.
    if (send_to_job(link, std::move(message), max_waiting_bytes)) co_await wait_while_held(link);
  }
  finish_strand(link);
  link.wake.cancel();  // the writer has nothing more to do
}

asio::awaitable<void> write_messages(ws_stream& ws, session_link& link) {
  for (;;) {
    std::deque<websocket_message> out;
    bool close = false;
    bool peer_gone = false;
    session_close why_close;
    {
      std::lock_guard<std::mutex> hold(link.lock);
      out = take_on_strand(link);
      peer_gone = link.strand_done;
      close = link.extra.asked || link.job_done;
      why_close = link.extra;
    }
    if (peer_gone) co_return;
    for (const websocket_message& message : out) {
      ws.binary(message.binary);
      auto [ec, n] = co_await ws.async_write(asio::buffer(message.data), use_tuple);
      if (ec) co_return;
    }
    if (close && out.empty()) {
      websocket::close_reason why;
      why.code = static_cast<std::uint16_t>(why_close.status);
      why.reason = why_close.reason;
      // A reader held back for space reads on, to the client's answer to the close.
      {
        std::lock_guard<std::mutex> hold(link.lock);
        link.strand_held = false;
      }
      link.wake.cancel();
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
  c.on_cut = [link] { ask_close(*link, websocket_going_away, "server stopping"); };
  submit_blocking(listener.pool, [link, request, &route] {
    const line_origin_scope origin(request->request_id);
    websocket_peer peer = peer_of(link);
    try {
      route.spec.upgrade(*request, peer);
    } catch (...) {
      ask_close(*link, 1011, "internal error");
    }
    finish_job(*link);
  });

  co_await (read_messages(ws, *link) && write_messages(ws, *link));
  c.on_cut = nullptr;
  // The handler may still be at work: it learns that the session is over, and the pool holds
  // what it needs.
  finish_strand(*link);
}
