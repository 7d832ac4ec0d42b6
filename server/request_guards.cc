#include "server/request_guards.h"

#include "server/access_rules.h"
#include "server/error_answers.h"
#include "server/request_limits.h"

httplib::Server::Handler engine_route(service_state& state, request_deadline& deadline,
                                      engine_handler handler) {
  return [&state, &deadline, handler](const httplib::Request& request,
                                      httplib::Response& response) {
    note_request_read(deadline, request);
    if (!apply_pending_refusal(request, response)) {
      run_in_engine_queue(request, response, state, handler);
    }
  };
}

void install_request_guards(httplib::Server& http, const service_state& state,
                            request_deadline& deadline) {
  using handled = httplib::Server::HandlerResponse;
  http.set_pre_routing_handler(
      [&state, &deadline](const httplib::Request& request, httplib::Response& response) {
        note_request_head(deadline, request);
        // Compressed bodies are refused before anything reads them, key or no key.
        if (screen_request_body(request, response) == handled::Handled) return handled::Handled;
        return check_request_head(request, response, state, false) ? handled::Handled
                                                                     : handled::Unhandled;
      });
  // A client that asks before it sends its body learns of a refusal before it sends it.
  http.set_expect_100_continue_handler(
      [&state](const httplib::Request& request, httplib::Response& response) {
        if (check_request_head(request, response, state, true)) return response.status;
        if (!refuse_when_engine_busy(request, response, state)) return 100;
        response.set_header("Connection", "close");
        return response.status;
      });
  // A refused request with a body that no route takes has its refusal answered here.
  http.set_error_handler([](const httplib::Request& request, httplib::Response& response) {
    apply_pending_refusal(request, response);
    handle_error(request, response);
  });
  http.set_logger([&deadline](const httplib::Request& request, const httplib::Response&) {
    note_answer_sent(deadline, request);
  });
}
