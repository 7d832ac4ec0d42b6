// The error answers: the JSON errors of the endpoints, the cross-origin preflight, and the
// exception and error hooks.
#ifndef VELMORA_SERVER_ERROR_ANSWERS_H_
#define VELMORA_SERVER_ERROR_ANSWERS_H_

#include <exception>
#include <string>

#include "server/http/answer.h"

// OPTIONS of the inference path: an empty 200 answer; the default headers carry the
// cross-origin permissions.
void answer_preflight(const http_request& request, http_answer& response);

// Exception hook: a 500 "text/plain" answer naming the exception's message.
void handle_exception(const http_request& request, http_answer& response,
                      std::exception_ptr exception);

// Error hook for statuses of 400 and more: 401, 403, 413, 415, 426, 501 and 503 keep their status
// and body (an empty body becomes a JSON reason), 400 "Invalid request", 500 unchanged, any other
// status becomes 404 "File Not Found (<path>)".
void handle_error(const http_request& request, http_answer& response);

#endif  // VELMORA_SERVER_ERROR_ANSWERS_H_
