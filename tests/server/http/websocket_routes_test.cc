// WebSocket routes of the transport, over real loopback connections: a listener of this process
// with an echo route and a route that closes with a status of its own, driven by a plain
// WebSocket client.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "server/http/listener.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// What the handlers saw, for the test to check once the sessions are over.
struct session_log {
  std::atomic<int> sessions{0};
  std::atomic<int> ended_by_client{0};  // receive returned false with no close of the handler's
  std::atomic<bool> upgrade_had_route{false};
};

std::vector<route> test_routes(session_log& log) {
  std::vector<route> routes;
  route echo;
  echo.method = "GET";
  echo.path = "/echo";
  echo.upgrade = [&log](const http_request& upgrade, websocket_peer& peer) {
    ++log.sessions;
    log.upgrade_had_route = upgrade.path == "/echo";
    websocket_message message;
    while (peer.receive(message)) {
      if (message.data == "close please") {
        peer.close(websocket_policy_violation, "asked to close");
        return;
      }
      peer.send(message);
    }
    ++log.ended_by_client;
  };
  routes.push_back(echo);
  return routes;
}

struct running_listener {
  transport_settings settings;
  route_table table;
  http_listener* listener = nullptr;
  std::future<bool> stopped;
  int port = -1;

  running_listener(session_log& log, int drain_timeout_s) {
    settings.port = 0;
    settings.drain_timeout_s = drain_timeout_s;
    settings.io_threads = 2;
    settings.default_headers = {{"Server", "velmora"}};
    std::string error;
    EXPECT_TRUE(compile_routes(test_routes(log), table, error)) << error;
    listener = open_listener(settings, table);
    EXPECT_NE(listener, nullptr);
    port = listener_port(listener);
    stopped = std::async(std::launch::async, [this] { return run_listener(listener); });
  }
  // Stops it as an operator would: the process gets SIGTERM, and the listener drains.
  bool stop() {
    std::raise(SIGTERM);
    const bool in_order =
        stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready && stopped.get();
    close_listener(listener);
    listener = nullptr;
    return in_order;
  }
  ~running_listener() {
    if (listener != nullptr) stop();
  }
};

struct client {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  bool connect(int port, const std::string& path) {
    boost::system::error_code ec;
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
    if (!ec) ws.handshake("127.0.0.1", path, ec);
    return !ec;
  }
  // The next message, or "" with closed set once the server has closed the session.
  std::string read(bool& closed, bool* binary = nullptr) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);
    closed = ec == websocket::error::closed;
    if (binary != nullptr) *binary = ws.got_binary();
    return ec ? "" : beast::buffers_to_string(buffer.data());
  }
};

TEST(WebSocketRoutes, MessagesComeBackInOrderAndEitherSideMayClose) {
  session_log log;
  {
    running_listener server(log, 5);
    ASSERT_GT(server.port, 0);

    client echo;
    ASSERT_TRUE(echo.connect(server.port, "/echo"));
    const struct {
      bool binary;
      std::string data;
    } messages[] = {{false, "one"},
                    {true, std::string("\0\1\2\xff", 4)},
                    {false, ""},
                    {false, std::string(100000, 'x')}};
    for (const auto& m : messages) {
      echo.ws.binary(m.binary);
      echo.ws.write(asio::buffer(m.data));
    }
    for (const auto& m : messages) {
      bool closed = false;
      bool binary = false;
      EXPECT_EQ(echo.read(closed, &binary), m.data);
      EXPECT_EQ(binary, m.binary);
    }
    // The client ends the session: the handler's receive says so.
    echo.ws.close(websocket::close_code::normal);

    // The handler ends it with a status and a reason of its own.
    client asked;
    ASSERT_TRUE(asked.connect(server.port, "/echo"));
    asked.ws.write(asio::buffer(std::string("close please")));
    bool closed = false;
    EXPECT_EQ(asked.read(closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(asked.ws.reason().code, websocket_policy_violation);
    EXPECT_EQ(std::string(asked.ws.reason().reason.c_str()), "asked to close");

    // A plain GET of the route is no session.
    asio::io_context io;
    tcp::socket plain(io);
    plain.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server.port)});
    beast::http::request<beast::http::empty_body> get{beast::http::verb::get, "/echo", 11};
    get.set(beast::http::field::host, "127.0.0.1");
    beast::http::write(plain, get);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> answer;
    beast::http::read(plain, buffer, answer);
    EXPECT_EQ(answer.result_int(), 426);

    EXPECT_TRUE(server.stop());
  }
  EXPECT_EQ(log.sessions, 2);
  EXPECT_EQ(log.ended_by_client, 1);
  EXPECT_TRUE(log.upgrade_had_route);
}

TEST(WebSocketRoutes, ADrainTellsAnOpenSessionThatTheServerStops) {
  session_log log;
  running_listener server(log, 1);
  client idle;
  ASSERT_TRUE(idle.connect(server.port, "/echo"));
  idle.ws.write(asio::buffer(std::string("still here")));
  bool closed = false;
  EXPECT_EQ(idle.read(closed), "still here");

  const auto start = std::chrono::steady_clock::now();
  std::raise(SIGTERM);
  // The session outlives the drain's second, then hears why it ends.
  EXPECT_EQ(idle.read(closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(idle.ws.reason().code, websocket_going_away);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(server.stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(server.stopped.get());
  close_listener(server.listener);
  server.listener = nullptr;
}

}  // namespace
