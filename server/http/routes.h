// The route table: which handler serves which method and path, compiled once at start-up and
// matched once per request.
#ifndef VELMORA_SERVER_HTTP_ROUTES_H_
#define VELMORA_SERVER_HTTP_ROUTES_H_

#include <functional>
#include <string>
#include <vector>

#include "server/http/answer.h"
#include "server/http/request.h"
#include "server/http/route_patterns.h"
#include "server/http/websocket.h"

using request_handler = std::function<void(const http_request& request, http_answer& answer)>;

struct route {
  std::string method;   // "GET" (which serves HEAD too), "POST" or "OPTIONS"
  std::string path;     // as configured: a regular expression, "/:name" segments allowed
  route_policy policy;  // what the transport checks on its requests' heads, and its log name
  request_handler handler;
  // Engine work: the handler runs on the blocking threads, never on the I/O threads, while its
  // connection is watched for a client that leaves.
  bool blocking = false;
  // Asked on the head of a request that waits for leave to send its body
  // ("Expect: 100-continue"), after the access checks; true when it answered (the body is then
  // never sent).
  // Also asked on the head of a WebSocket upgrade, before it is accepted.
  std::function<bool(const http_request& head, http_answer& answer)> head_check;
  // A WebSocket route (method "GET"): upgrade requests become sessions served by it on a
  // blocking thread; a plain GET of its path is answered 426.
  websocket_handler upgrade;
  // The subprotocol the session answers with when the upgrade offers it; empty = none.
  std::string websocket_protocol;
  // The largest text message a session takes, bytes (0: as large as a binary one). A text
  // message past it is refused (1009) as it arrives, before it is held whole or parsed.
  size_t max_text_bytes = 0;
};

struct compiled_route {
  route spec;
  route_matcher pattern;  // the whole path must match
};

struct route_table {
  std::vector<compiled_route> routes;  // in registration order: the first match serves
};

// Compiles every route's path (see compile_route_matcher). False, with the expression's fault in
// error, for a path that is no expression the matcher takes.
bool compile_routes(std::vector<route> routes, route_table& table, std::string& error);

// The route that serves method on path: GET routes serve HEAD too. Null when none does.
const compiled_route* match_route(const route_table& table, const std::string& method,
                                  const std::string& path);

#endif  // VELMORA_SERVER_HTTP_ROUTES_H_
