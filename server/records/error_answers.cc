#include "server/records/error_answers.h"

#include <cstdio>

void answer_preflight(const http_request& /*request*/, http_answer& /*response*/) {}

void handle_exception(const http_request& /*request*/, http_answer& response,
                      std::exception_ptr exception) {
  // The answer is capped at 511 characters, however long the message.
  char buffer[512];
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    std::snprintf(buffer, sizeof buffer, "500 Internal Server Error\n%s", e.what());
  } catch (...) {
    std::snprintf(buffer, sizeof buffer, "500 Internal Server Error\n%s", "Unknown Exception");
  }
  set_content(response, buffer, "text/plain");
  response.status = 500;
}

namespace {

// Statuses that carry their own meaning to a client: a refused key, a refused origin, a body
// over the upload limit, a body in an encoding the server does not unpack, a WebSocket route
// asked without an upgrade, a body in a transfer coding the server does not decode, a server
// too busy to queue the request. They keep their status;
// one that the transport produced without a body gets a JSON reason.
const char* own_status_reason(int status) {
  switch (status) {
    case 401:
      return "unauthorized";
    case 403:
      return "forbidden";
    case 413:
      return "request body too large";
    case 415:
      return "unsupported request body encoding";
    case 426:
      return "WebSocket upgrade required";
    case 501:
      return "transfer coding not implemented";
    case 503:
      return "server busy";
    default:
      return nullptr;
  }
}

}  // namespace

void handle_error(const http_request& request, http_answer& response) {
  if (const char* reason = own_status_reason(response.status)) {
    if (response.body.empty()) answer_error(response, reason);
  } else if (response.status == 400) {
    set_content(response, "Invalid request", "text/plain");
  } else if (response.status != 500) {
    set_content(response, "File Not Found (" + request.path + ")", "text/plain");
    response.status = 404;
  }
}
