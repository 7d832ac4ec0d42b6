// A WebSocket session as its handler sees it: messages in and out, and the close, with no type
// of the library in it.
#ifndef VELMORA_SERVER_HTTP_WEBSOCKET_H_
#define VELMORA_SERVER_HTTP_WEBSOCKET_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "server/http/request.h"

struct websocket_message {
  bool binary = false;  // a binary message; else text (UTF-8)
  std::string data;
};

// Close statuses a handler sends (RFC 6455, section 7.4.1).
constexpr int websocket_normal_close = 1000;
constexpr int websocket_going_away = 1001;  // the server stops
constexpr int websocket_policy_violation = 1008;
constexpr int websocket_too_big = 1009;

// What a message costs where it waits, beside its bytes (its record and its place in a queue),
// so that a flood of empty messages counts against the budgets as well as large ones.
constexpr size_t websocket_message_overhead = 64;

// The most that messages queued for a client may hold, counted as they wait and until they are
// written: a client that sends but does not read what it is answered is closed (1008) once it
// is past this, rather than holding the server's memory.
constexpr size_t websocket_max_unsent_bytes = 4 << 20;

// How a wait for the next message ends.
enum class websocket_receive { message, timed_out, over };

// What a session's handler is given. Its calls block and may be made from the handler's thread
// only; they never throw.
struct websocket_peer {
  // Waits for the next message. False once the session is over: the client closed it, its
  // connection failed or timed out, the handler closed it, or the server stops.
  std::function<bool(websocket_message& message)> receive;
  // receive, waiting until deadline at the most (timed_out: the session goes on).
  std::function<websocket_receive(websocket_message& message,
                                  std::chrono::steady_clock::time_point deadline)>
      receive_until;
  // Queues a message for the client. False once the session is over; nothing is sent then.
  // Also false, and the session closed with 1008, when the message would take what waits for
  // the client past websocket_max_unsent_bytes: the client does not read.
  std::function<bool(const websocket_message& message)> send;
  // Ends the session with a close status and a reason (at most 123 bytes, cut to fit) after
  // the messages already queued. Later sends fail; receive still drains what had arrived.
  std::function<void(int status, const std::string& reason)> close;
  // Sets what is to run the moment the session is over for its client, before the client can
  // see the close: its own close has come (and is not answered yet), or the server's close is
  // about to go out. At most once, on a thread of the transport, so it must be quick; at once
  // when that moment has passed already; never for a connection that failed without a close.
  // What a session counts as running ends there, so that no count read after the client has
  // seen the close still holds it.
  std::function<void(std::function<void()> over)> when_over;
};

// Serves one session, on a blocking thread for the session's whole life. When it returns
// without closing, the session is closed normally (1000).
using websocket_handler = std::function<void(const http_request& upgrade, websocket_peer& peer)>;

#endif  // VELMORA_SERVER_HTTP_WEBSOCKET_H_
