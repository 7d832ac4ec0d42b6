#include "server/health_handler.h"

void answer_health(const http_request& /*request*/, http_answer& response) {
  set_content(response, "{\"status\":\"ok\"}", "application/json");
}
