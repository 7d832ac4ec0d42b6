// The exception and error hooks, called directly for the cases that real requests reach only
// with effort (foreign exception types, very long messages, odd statuses).
#include "server/records/error_answers.h"

#include <gtest/gtest.h>

#include <stdexcept>

// Calls the two hooks with hand-built requests and answers, so no server or connection is
// involved. An exception goes in as an exception_ptr and comes out as a plain-text 500, while an
// error status goes in with or without a body and comes out with its final status and text. Both
// tests walk a table of cases, with a fresh request and answer for each.
TEST(ErrorHooks, ExceptionsBecome500WithTheirMessageCappedAt511Characters) {
  const std::string head = "500 Internal Server Error\n";
  const std::string long_message(600, 'm');
  const struct {
    std::exception_ptr thrown;
    std::string body;
  } cases[] = {
      {std::make_exception_ptr(std::invalid_argument("invalid stoi argument")),
       head + "invalid stoi argument"},
      {std::make_exception_ptr(std::runtime_error(long_message)),
       head + long_message.substr(0, 511 - head.size())},
      {std::make_exception_ptr(42), head + "Unknown Exception"},
  };
  for (const auto& c : cases) {
    http_request request;
    http_answer response;
    handle_exception(request, response, c.thrown);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.content_type, "text/plain");
  }
  // The cap covers the heading too: its 26 characters leave room for 485 of the 600 in the
  // message.
  EXPECT_EQ(cases[1].body.size(), 511u);
}

// An empty body is filled in by status, while a body the handler already wrote is kept, as the two
// 415 rows show. The 416 row is the one whose status changes: it becomes a 404 that names the
// request's path.
TEST(ErrorHooks, ErrorStatusesWithoutAMeaningOfTheirOwnBecomeNotFound) {
  const struct {
    int status;
    const char* body_before;
    int status_after;
    const char* body_after;
  } cases[] = {
      {400, "", 400, "Invalid request"},
      {500, "500 Internal Server Error\nx", 500, "500 Internal Server Error\nx"},
      {404, "", 404, "File Not Found (/some/path)"},
      {413, "", 413, R"({"error":"request body too large"})"},
      {401, R"({"error":"kept"})", 401, R"({"error":"kept"})"},
      {503, "", 503, R"({"error":"server busy"})"},
      // A body in an encoding the server does not unpack.
      {415, "", 415, R"({"error":"unsupported request body encoding"})"},
      {415, R"({"error":"kept"})", 415, R"({"error":"kept"})"},
      {426, "", 426, R"({"error":"WebSocket upgrade required"})"},
      {501, "", 501, R"({"error":"transfer coding not implemented"})"},
      {416, "", 404, "File Not Found (/some/path)"},
  };
  for (const auto& c : cases) {
    http_request request;
    request.path = "/some/path";
    http_answer response;
    response.status = c.status;
    response.body = c.body_before;
    handle_error(request, response);
    EXPECT_EQ(response.status, c.status_after) << c.status;
    EXPECT_EQ(response.body, c.body_after) << c.status;
  }
}
