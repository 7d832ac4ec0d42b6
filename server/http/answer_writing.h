// How answers go out on a connection: written within the write time-out, streamed as the
// blocking pool produces them, or, for the routes that block, produced on the pool while the
// connection is watched. Private to server/http's request steps.
#ifndef VELMORA_SERVER_HTTP_ANSWER_WRITING_H_
#define VELMORA_SERVER_HTTP_ANSWER_WRITING_H_

#include <chrono>
#include <memory>
#include <string>

#include "server/http/connection.h"

// A request in hand on its connection.
struct request_context {
  http_listener& listener;
  connection& c;
  std::chrono::steady_clock::time_point deadline;
  // For the request log: what went out, once anything did.
  std::chrono::steady_clock::time_point started{};
  answered_request answered;
};

// Gives the answer the request's id and notes its status for the request log.
void note_answer(request_context& r, const http_request& request, http_answer& answer);

// Writes bytes within the write time-out; false when the client has gone or is too slow.
asio::awaitable<bool> write_bytes(request_context& r, const std::string& bytes);

// The hooks, then the answer's head and body (no body for HEAD); false when it could not be
// written.
asio::awaitable<bool> write_answer(request_context& r, const http_request& request,
                                   http_answer& answer, bool keep_alive);

// Runs route's handler, turning an exception that escapes it into the exception hook's answer.
void run_handler(const http_listener& listener, const compiled_route& route,
                 const http_request& request, http_answer& answer);

// Runs a blocking route on the pool and answers it, watching the connection meanwhile: a client
// that leaves is told to its request (request->client). Returns whether the connection may
// serve another request.
asio::awaitable<bool> answer_on_pool(request_context& r, const compiled_route& route,
                                     std::shared_ptr<http_request> request, bool keep_alive);

#endif  // VELMORA_SERVER_HTTP_ANSWER_WRITING_H_
