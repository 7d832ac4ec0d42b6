// What the listener and the request steps share, in the library's types: private to
// server/http's listener.cc and request_steps.cc.
#ifndef VELMORA_SERVER_HTTP_CONNECTION_H_
#define VELMORA_SERVER_HTTP_CONNECTION_H_

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "server/http/blocking_pool.h"
#include "server/http/listener.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Awaited operations hand back their error code with their result rather than throwing it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Waits until the timer is cancelled: how a connection's strand hears that a blocking job has
// news for it (the job posts the cancel to the strand). Several coroutines may wait on one
// timer: its expiry is set only once, as setting it would cancel the others' waits.
inline asio::awaitable<void> wait_for_news(asio::steady_timer& wake) {
  const auto never = std::chrono::steady_clock::time_point::max();
  if (wake.expiry() != never) wake.expires_at(never);
  co_await wake.async_wait(use_tuple);
}

// The rate policy of a connection's stream that limits nothing and counts what was written, so
// that the request log has the bytes of every answer, a WebSocket session's frames among them,
// however they went out: a request's bytes are the count's growth while it was in hand.
struct written_bytes_count {
  uint64_t written = 0;

  size_t available_read_bytes() const { return SIZE_MAX; }
  size_t available_write_bytes() const { return SIZE_MAX; }
  void transfer_read_bytes(size_t) {}
  void transfer_write_bytes(size_t n) { written += n; }
  void on_timer() {}
};

// beast::tcp_stream with that count.
using counted_stream = beast::basic_stream<tcp, asio::any_io_executor, written_bytes_count>;

// One open connection. Its members are touched on its own strand only, but for the two
// atomics.
struct connection {
  explicit connection(tcp::socket socket) : stream(std::move(socket)) {}
  counted_stream stream;
  std::atomic<bool> idle{true};             // between requests: a drain closes it at once
  std::shared_ptr<client_presence> client;  // of the request in hand, if any
  std::function<void()> on_cut;             // how a drain's end closes a WebSocket session in hand
};

struct http_listener {
  const transport_settings& settings;
  const route_table& routes;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Taken over from the moment the listener is open: a stop asked for before it runs drains
  // it as soon as it does.
  asio::signal_set signals{io, SIGTERM, SIGINT};
  blocking_pool pool;

  std::atomic<bool> draining{false};
  std::atomic<int> in_flight{0};  // requests whose head has arrived and whose answer has not
  std::atomic<int> finished{0};   // requests that ended whole since the drain began
  std::atomic<int> cut_off{0};    // requests that ended cut off by the drain's end
  // Bytes of request bodies held now, against settings.max_held_body_bytes (body_budget).
  std::atomic<uint64_t> held_body_bytes{0};

  std::mutex lock;  // guards open
  std::set<std::shared_ptr<connection>> open;

  http_listener(const transport_settings& s, const route_table& r) : settings(s), routes(r) {}
};

// Serves one connection, request after request, until it closes.
asio::awaitable<void> serve_connection(http_listener& listener, std::shared_ptr<connection> c);

#endif  // VELMORA_SERVER_HTTP_CONNECTION_H_
