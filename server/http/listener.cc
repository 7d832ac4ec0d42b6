/*
 * Opens the listening socket, runs the accept loop and the signal wait as coroutines on a shared
 * io_context, and shuts both down in stages. Each accepted connection gets its own strand and an
 * entry in the listener's open set, through which a drain later reaches it. The first signal sets
 * draining and starts the drain, which ends by stopping the io_context; that releases the I/O
 * threads, and only then is the blocking pool stopped. Callers open, run and close, in that order.
 */
#include "server/http/listener.h"

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "console/console_lines.h"
#include "server/http/connection.h"

namespace {

using namespace std::chrono_literals;

asio::awaitable<void> accept_connections(http_listener& listener) {
  for (;;) {
    auto [ec, socket] =
        co_await listener.acceptor.async_accept(asio::make_strand(listener.io), use_tuple);
    // Checked before the error, since the drain closes the acceptor and so ends this wait; a
    // socket accepted at that moment is closed as it goes out of scope.
    if (listener.draining) co_return;
    if (ec) {
      // Out of descriptors: the backlog holds the connection until one closes.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        // Without the pause the loop would spin, as accept would fail again at once.
        asio::steady_timer pause(listener.io, 100ms);
        co_await pause.async_wait(use_tuple);
        continue;
      }
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    auto c = std::make_shared<connection>(std::move(socket));
    {
      // Entered before its coroutine starts, so a drain can find the connection from its first
      // moment.
      std::lock_guard<std::mutex> hold(listener.lock);
      listener.open.insert(c);
    }
    asio::co_spawn(c->stream.get_executor(), serve_connection(listener, c), asio::detached);
  }
}

// Closes what is idle now; with cut, also tells every request in hand that its client has gone.
void close_connections(http_listener& listener, bool cut) {
  std::lock_guard<std::mutex> hold(listener.lock);
  for (const std::shared_ptr<connection>& c : listener.open) {
    // Posted because a connection's members belong to its strand; the captured pointer keeps it
    // alive until then, and idle is read when the post runs, not now.
    asio::post(c->stream.get_executor(), [c, cut] {
      if (cut && c->client != nullptr) c->client->gone = true;
      if (cut && c->on_cut) {
        c->on_cut();
      } else if (cut || c->idle) {
        c->stream.cancel();
      }
    });
  }
}

// Waits, a moment at a time, until no request is in flight or the time is up, closing the
// connections that have become idle meanwhile.
asio::awaitable<void> wait_for_requests(http_listener& listener,
                                        std::chrono::steady_clock::duration limit) {
  asio::steady_timer tick(listener.io);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (listener.in_flight > 0 && std::chrono::steady_clock::now() < end) {
    tick.expires_after(50ms);
    co_await tick.async_wait(use_tuple);
    // Repeated each tick because a kept-alive connection turns idle only once its answer is out.
    close_connections(listener, false);
  }
}

asio::awaitable<void> drain(http_listener& listener) {
  const transport_settings& settings = listener.settings;
  print_out(
      "\nvelmora server draining: no new connections, up to %d s for %d requests in "
      "flight\n",
      settings.drain_timeout_s, listener.in_flight.load());
  boost::system::error_code ignored;
  listener.acceptor.close(ignored);
  close_connections(listener, false);
  co_await wait_for_requests(listener, std::chrono::seconds(settings.drain_timeout_s));
  const int left = listener.in_flight.load();
  if (left > 0) {
    listener.cut_off = left;
    close_connections(listener, true);
    // Aborted runs end within moments; the pool is joined after the I/O threads stop.
    co_await wait_for_requests(listener, 10s);
  }
  // Makes run() return on every I/O thread, even with coroutines still waiting.
  listener.io.stop();
}

asio::awaitable<void> wait_for_signals(http_listener& listener) {
  asio::signal_set& signals = listener.signals;
  co_await signals.async_wait(use_tuple);
  listener.draining = true;
  // Spawned rather than awaited, so that this coroutine is free to wait for the second signal.
  asio::co_spawn(listener.io, drain(listener), asio::detached);
  co_await signals.async_wait(use_tuple);
  // A second signal: the operator wants it gone now.
  std::_Exit(1);
}

}  // namespace

http_listener* open_listener(const transport_settings& settings, const route_table& routes) {
  auto* listener = new http_listener(settings, routes);
  listener->pool.max_threads = settings.blocking_threads;
  boost::system::error_code ec;
  tcp::resolver resolver(listener->io);
  const auto found =
      resolver.resolve(settings.host, std::to_string(settings.port), tcp::resolver::passive, ec);
  if (!ec) {
    // Stands until one address succeeds, so an empty result, or one where every address fails,
    // counts as failure.
    ec = asio::error::host_not_found;
    for (const auto& entry : found) {
      boost::system::error_code attempt;
      tcp::acceptor& a = listener->acceptor;
      a.open(entry.endpoint().protocol(), attempt);
      if (!attempt) a.set_option(asio::socket_base::reuse_address(true), attempt);
      if (!attempt) a.bind(entry.endpoint(), attempt);
      // Thousands of clients at once are queued rather than dropped; the kernel caps it at
      // net.core.somaxconn.
      if (!attempt) a.listen(4096, attempt);
      if (!attempt) {
        ec = {};
        break;
      }
      // The same acceptor is reused, and it must be closed before the next address can open it.
      a.close(attempt);
    }
  }
  if (ec) {
    delete listener;
    return nullptr;
  }
  return listener;
}

int listener_port(const http_listener* listener) {
  boost::system::error_code ec;
  const tcp::endpoint local = listener->acceptor.local_endpoint(ec);
  return ec ? -1 : local.port();
}

bool run_listener(http_listener* listener) {
  asio::co_spawn(listener->io, accept_connections(*listener), asio::detached);
  asio::co_spawn(listener->io, wait_for_signals(*listener), asio::detached);
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread runs the io_context too: io_threads of 2 makes one
  // extra thread.
  for (int i = 1; i < listener->settings.io_threads; ++i) {
    threads.emplace_back([listener] { listener->io.run(); });
  }
  listener->io.run();
  for (std::thread& t : threads) t.join();
  // After the joins, so no I/O thread can still queue a job once the pool is stopping.
  stop_blocking_pool(listener->pool);
  print_out("velmora server drained: %d requests finished, %d cut off\n",
            listener->finished.load() - listener->cut_off.load(), listener->cut_off.load());
  return listener->draining;
}

void close_listener(http_listener* listener) { delete listener; }
