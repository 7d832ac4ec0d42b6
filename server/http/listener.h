// The HTTP listener: accepts connections on one socket and serves their requests through the
// route table on a few I/O threads, until SIGTERM or SIGINT drains it. The only entry to the
// transport; its library types stay inside server/http.
#ifndef VELMORA_SERVER_HTTP_LISTENER_H_
#define VELMORA_SERVER_HTTP_LISTENER_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "server/http/access_rules.h"
#include "server/http/answer.h"
#include "server/http/request.h"
#include "server/http/routes.h"

// Seconds a connection may stay open without sending the first byte of its next request, as
// every answer that keeps its connection says ("Keep-Alive: timeout=5, max=5").
constexpr int keep_alive_idle_s = 5;
// Requests served on one connection before it is closed.
constexpr int keep_alive_max_requests = 5;
// The largest request head (request line and every header line), and the longest header line,
// bytes; a head past either is answered 400.
constexpr size_t max_head_bytes = 64 * 1024;
constexpr size_t max_header_line_bytes = 8192;

// The status the log gives a request that got no answer, as nginx logs them: its client left
// before the answer, or the drain's end cut it off (the connection closed without an answer).
constexpr int status_client_left = 499;
constexpr int status_cut_off = 444;

// What the transport knows of a request once it is over.
struct answered_request {
  int status = 0;           // of the answer sent, or one of the two above
  uint64_t bytes_sent = 0;  // everything written to the connection for it: head and body, or a
                            // WebSocket session's answer, frames and close
  double seconds = 0;       // from its head's first byte to its answer's last
  bool left = false;        // its client left before the answer was whole
  bool cut = false;         // the drain's end cut it off, however much of its answer went out
  request_report report;    // what its handler reported (request_report)
};

struct transport_settings {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string public_folder;    // served under "/" before the routes; empty = none
  int request_timeout_s = 120;  // longest time to receive one request, head and body
  int write_timeout_s = 600;    // longest wait for a client to take a piece of the answer
  size_t max_body_bytes = 0;    // largest request body; 0 = no limit
  // Most bytes of request bodies held at once, from a body's first byte until its request is
  // answered; 0 = no limit. A body that would pass it is refused with 503 and Retry-After: one of
  // declared length before any of it is read, a chunked one once it has grown past what is left.
  // Never less than max_body_bytes, so that one body of the largest size always fits alone.
  size_t max_held_body_bytes = 0;
  int drain_timeout_s = 30;                   // how long a stop waits for requests in flight
  int io_threads = 2;                         // threads that run the connections
  size_t blocking_threads = 8;                // most threads for the routes that block
  std::vector<header_field> default_headers;  // on every answer
  access_policy access;
  // Hooks: an exception that escapes a handler, and every answer of status 400 or more just
  // before it is written.
  std::function<void(const http_request&, http_answer&, std::exception_ptr)> on_exception;
  std::function<void(const http_request&, http_answer&)> on_error;
  // Every request that got an answer, or whose client left before it, once it is over (a
  // WebSocket session when it ends, with status 101); called on an I/O thread, so it must be
  // quick.
  std::function<void(const http_request&, const answered_request&)> on_answered;
};

struct http_listener;

// Binds settings.host and settings.port (SO_REUSEADDR, never SO_REUSEPORT: a port in use fails).
// Null when the address cannot be resolved or bound. settings and routes must outlive it.
http_listener* open_listener(const transport_settings& settings, const route_table& routes);

// The port it listens on: settings.port, or the one the system chose for port 0.
int listener_port(const http_listener* listener);

// Serves until the first SIGTERM or SIGINT, then drains: stops accepting, closes idle
// connections, lets requests in flight finish within drain_timeout_s, and then tells the rest
// their client is gone (engine runs abort, streams end) and closes them. Prints one line on
// standard output as the drain starts and one as it ends. A second signal ends the process at
// once with status 1. Returns true after a drain, false when the listener failed.
bool run_listener(http_listener* listener);

void close_listener(http_listener* listener);

#endif  // VELMORA_SERVER_HTTP_LISTENER_H_
