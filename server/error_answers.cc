// placeholder until the handlers land
#include "server/error_answers.h"
void answer_preflight(const httplib::Request&, httplib::Response&) {}
// Whatever was thrown, the status becomes 500; the exception itself is neither inspected nor
// rethrown here.
void handle_exception(const httplib::Request&, httplib::Response& response, std::exception_ptr) {
  response.status = 500;
}
void handle_error(const httplib::Request&, httplib::Response&) {}
