#include "server/http/websocket_session.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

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
// before it: the first one asked for counts. Beside it, what waits for the client.
struct session_close {
  bool asked = false;
  int status = websocket_normal_close;
  std::string reason;
  bool over = false;           // the session is over for its client (session_over)
  std::function<void()> when;  // what runs then
  // Bytes of the messages sent to the client (message_bytes) that are not written yet, queued
  // or being written.
  size_t unsent = 0;
  bool not_reading = false;  // the close is asked for as the client does not read
};

// A session between its handler (on a blocking thread) and the connection's coroutines: the
// messages the client sent go to the job, those the handler sends to the strand, whose reader is
// held while more than max_waiting_bytes wait for the handler. strand_done: reading ended, no
// more messages will arrive.
using session_link = pool_mailbox<websocket_message, session_close>;

// "4 KiB", "16 MiB": a limit as a reason names it.
std::string size_name(size_t bytes) {
  return bytes >= (1 << 20) && bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                                      : std::to_string(bytes >> 10) + " KiB";
}

// Asks for the close, with link's lock held. False when one was asked for already.
bool ask_close_held(session_link& link, int status, const std::string& reason) {
  if (link.extra.asked) return false;
  link.extra.asked = true;
  link.extra.status = status;
  link.extra.reason = reason.substr(0, 123);
  return true;
}

// Asks for the close, from any thread.
void ask_close(session_link& link, int status, const std::string& reason) {
  {
    std::lock_guard<std::mutex> hold(link.lock);
    if (!ask_close_held(link, status, reason)) return;
  }
  link.notify_strand();
}

// The session is over for its client, who is about to see it closed: runs the handler's
// when_over, once. On the strand. A client whose connection failed sees no close, and the
// handler ends the session as it learns of it.
void session_over(session_link& link) {
  std::function<void()> when;
  {
    std::lock_guard<std::mutex> hold(link.lock);
    if (link.extra.over) return;
    link.extra.over = true;
    when.swap(link.extra.when);
  }
  if (when) when();
}

// Queues a message of the handler's for the client, unless the session is closing; or, when it
// would take what waits for the client past websocket_max_unsent_bytes, closes it instead: the
// client does not read.
bool send_to_client(session_link& link, const websocket_message& message) {
  bool queued = false;
  {
    std::lock_guard<std::mutex> hold(link.lock);
    // Nothing goes after the close.
    if (link.extra.asked || link.strand_done) return false;
    const size_t bytes = message_bytes(message);
    if (link.extra.unsent + bytes > websocket_max_unsent_bytes) {
      link.extra.not_reading =
          ask_close_held(link, websocket_policy_violation,
                         "the client does not read its messages: more than " +
                             size_name(websocket_max_unsent_bytes) + " wait for it");
    } else {
      link.extra.unsent += bytes;
      link.to_strand_bytes += bytes;
      link.to_strand.push_back(message);
      queued = true;
    }
  }
  link.notify_strand();
  return queued;
}

websocket_peer peer_of(const std::shared_ptr<session_link>& link) {
  websocket_peer peer;
  peer.receive = [link](websocket_message& message) {
    return receive_on_job(*link, message, max_waiting_bytes);
  };
  peer.receive_until = [link](websocket_message& message,
                              std::chrono::steady_clock::time_point deadline) {
    return receive_on_job_until(*link, message, max_waiting_bytes, deadline);
  };
  peer.send = [link](const websocket_message& message) { return send_to_client(*link, message); };
  peer.close = [link](int status, const std::string& reason) { ask_close(*link, status, reason); };
  peer.when_over = [link](std::function<void()> over) {
    {
      std::lock_guard<std::mutex> hold(link->lock);
      if (!link->extra.over) {
        link->extra.when = std::move(over);
        return;
      }
    }
    over();
  };
  return peer;
}

// Without permessage-deflate (the second argument): the server never offers it, and the
// library's compression paths were a fifth of this file's compile time (zlib's whole inflater and
// deflater, and a compressed branch in every read and write).
using ws_stream = websocket::stream<counted_stream&, false>;

// Messages are read a piece at a time, so that one past max_message_bytes, or a text message
// past the route's max_text_bytes, is refused with a reason of our own (the library's own limit
// would close without one) and dropped as it comes. Once reading ends, or such a message has
// ended the session, the client is gone: its presence says so at once, as the next client may
// be waiting for what this one held.
asio::awaitable<void> read_messages(ws_stream& ws, session_link& link, const http_request& request,
                                    size_t max_text_bytes, client_presence& client) {
  beast::flat_buffer buffer;
  bool dropping = false;  // the rest of a message too large
  for (;;) {
    auto [ec, n] = co_await ws.async_read_some(buffer, read_piece_bytes, use_tuple);
    if (ec) break;
    const bool text = !ws.got_binary();
    if (!dropping && text && max_text_bytes > 0 && buffer.size() > max_text_bytes) {
      dropping = true;
      report_failure(request, "too_large");
      ask_close(link, websocket_too_big, "text message larger than " + size_name(max_text_bytes));
    } else if (!dropping && buffer.size() > max_message_bytes) {
      dropping = true;
      report_failure(request, "too_large");
      ask_close(link, websocket_too_big, "message larger than " + size_name(max_message_bytes));
    }
    if (dropping) {
      // The session is over for the client as for its handler, though the close is still to
      // be sent and the rest of the message read.
      client.gone = true;
      buffer.consume(buffer.size());
      continue;
    }
    if (!ws.is_message_done()) continue;
    websocket_message message;
    message.binary = !text;
    message.data = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    // Once the handler has returned, nothing takes messages any more.
    if (send_to_job(link, std::move(message), max_waiting_bytes)) co_await wait_while_held(link);
  }
  client.gone = true;
  finish_strand(link);
  link.wake.cancel();  // the writer has nothing more to do
}

// Writes one message, or the close, within the time a client may take to read it. False when
// the write failed or the client did not take it in time (the write is then abandoned, and the
// connection must be closed).
asio::awaitable<bool> write_within(ws_stream& ws, const websocket_message* message,
                                   const websocket::close_reason& why, int limit_s) {
  asio::steady_timer deadline(ws.get_executor(), std::chrono::seconds(limit_s));
  if (message != nullptr) {
    ws.binary(message->binary);
    auto done = co_await (ws.async_write(asio::buffer(message->data), use_tuple) ||
                          deadline.async_wait(use_tuple));
    co_return done.index() == 0 && !std::get<0>(std::get<0>(done));
  }
  auto done = co_await (ws.async_close(why, use_tuple) || deadline.async_wait(use_tuple));
  co_return done.index() == 0 && !std::get<0>(std::get<0>(done));
}

// Writes what the handler sends, in order, then the close. A close asked for because the client
// does not read drops what still waits for it. A client that takes no message within
// write_timeout_s has its connection closed, which ends the reader too.
asio::awaitable<void> write_messages(ws_stream& ws, session_link& link, int write_timeout_s) {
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
    bool written = true;
    for (const websocket_message& message : out) {
      bool drop = false;
      {
        std::lock_guard<std::mutex> hold(link.lock);
        drop = link.extra.not_reading;
        if (drop) link.extra.unsent -= message_bytes(message);
      }
      if (drop) continue;
      written = co_await write_within(ws, &message, {}, write_timeout_s);
      std::lock_guard<std::mutex> hold(link.lock);
      link.extra.unsent -= message_bytes(message);
      if (!written) break;
    }
    if (!written) {
      boost::system::error_code ignored;
      ws.next_layer().socket().close(ignored);
      co_return;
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
      session_over(link);
      if (!co_await write_within(ws, nullptr, why, write_timeout_s)) {
        boost::system::error_code ignored;
        ws.next_layer().socket().close(ignored);
      }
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
  // A client's close is answered by the library as soon as it is read: the session is over for
  // the client before that answer goes out.
  ws.control_callback([&link = *link](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) session_over(link);
  });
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

  co_await (read_messages(ws, *link, *request, route.spec.max_text_bytes, *request->client) &&
            write_messages(ws, *link, settings.write_timeout_s));
  c.on_cut = nullptr;
  ws.control_callback();
  request->client->gone = true;
  bool not_reading = false;
  {
    std::lock_guard<std::mutex> hold(link->lock);
    not_reading = link->extra.not_reading;
  }
  // The reason as server/records/request_outcome.h lists it (failure_not_reading).
  if (not_reading) report_failure(*request, "not_reading");
  // The handler may still be at work: it learns that the session is over, and the session's
  // log line waits for what it reports at its end.
  finish_strand(*link);
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(link->lock);
      if (link->job_done) break;
      take_on_strand(*link);
    }
    co_await wait_for_news(link->wake);
  }
  // A client that saw its session closed did not leave: its presence said gone only so that
  // its place counted as free from the moment reading ended.
  bool over = false;
  {
    std::lock_guard<std::mutex> hold(link->lock);
    over = link->extra.over;
  }
  if (over && !request->client->cut) request->client->gone = false;
}
