#include "server/health_handler.h"

void answer_health(const httplib::Request& /*request*/, httplib::Response& response) {
  response.set_content("{\"status\":\"ok\"}", "application/json");
}
