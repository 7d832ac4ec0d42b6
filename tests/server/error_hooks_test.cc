// The exception and error hooks and the page text, called directly for the cases that real
// requests reach only with effort (foreign exception types, very long messages, odd statuses).
#include <gtest/gtest.h>

#include <stdexcept>

#include "server/error_answers.h"
#include "server/index_page.h"

// The cap counts the heading as well as the message: 26 characters of heading leave room for 485
// of the 600 in the long message.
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
    httplib::Request request;
    httplib::Response response;
    handle_exception(request, response, c.thrown);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, c.body);
    // The type is read back as a header, since this response type is given its content type that
    // way.
    EXPECT_EQ(response.get_header_value("Content-Type"), "text/plain");
  }
  EXPECT_EQ(cases[1].body.size(), 511u);
}

// Only 400 and 500 keep their status here. 413 and 416 turn into 404 and get the same text as a
// real 404, which names the requested path.
TEST(ErrorHooks, ErrorStatusesOtherThan400And500BecomeNotFound) {
  const struct {
    int status;
    const char* body_before;
    int status_after;
    const char* body_after;
  } cases[] = {
      {400, "", 400, "Invalid request"},
      {500, "500 Internal Server Error\nx", 500, "500 Internal Server Error\nx"},
      {404, "", 404, "File Not Found (/some/path)"},
      {413, "", 404, "File Not Found (/some/path)"},
      {416, "", 404, "File Not Found (/some/path)"},
  };
  for (const auto& c : cases) {
    httplib::Request request;
    request.path = "/some/path";
    httplib::Response response;
    response.status = c.status;
    // The body is set before the hook runs because the 500 row must come out with the text it went
    // in with.
    response.body = c.body_before;
    handle_error(request, response);
    EXPECT_EQ(response.status, c.status_after) << c.status;
    EXPECT_EQ(response.body, c.body_after) << c.status;
  }
}

TEST(IndexPage, ExamplesCarryThePortOnly) {
  const std::string page = build_index_page(9000);
  // Searching backwards from position 0 can match only at position 0, so this tests how the page
  // begins.
  EXPECT_EQ(page.rfind("\n    <html>\n    <head>\n        <title>Velmora Server</title>\n", 0), 0u);
  EXPECT_NE(page.find("\n    curl 127.0.0.1:9000/inference \\\n"
                      "    -H \"Content-Type: multipart/form-data\" \\\n"
                      "    -F file=\"@&lt;file-path&gt;\" \\\n"
                      "    -F temperature=\"0.0\" \\\n"
                      "    -F temperature_inc=\"0.2\" \\\n"
                      "    -F response_format=\"json\"\n"),
            std::string::npos);
  EXPECT_NE(page.find("\n    curl 127.0.0.1:9000/load \\\n"
                      "    -H \"Content-Type: multipart/form-data\" \\\n"
                      "    -F model=\"&lt;path-to-model-file&gt;\"\n"),
            std::string::npos);
  const std::string end = "\n    </body>\n    </html>\n    ";
  // Compares the tail exactly, trailing blanks included.
  EXPECT_EQ(page.substr(page.size() - end.size()), end);
  // Only the port differs between two pages.
  std::string other = build_index_page(80);
  // The searched text is 13 characters long, hence the count in the replacement. The loop ends
  // because the text put in, with port 9000, does not contain the text searched for.
  for (size_t at; (at = other.find("127.0.0.1:80/")) != std::string::npos;) {
    other.replace(at, 13, "127.0.0.1:9000/");
  }
  // Equality of the whole page proves that no other part depends on the port.
  EXPECT_EQ(other, page);
  // Empty lines hold no blanks.
  EXPECT_EQ(page.find("\n \n"), std::string::npos);
  // A blank line indented like the rest of the page would match here, where the check above
  // catches a single blank.
  EXPECT_EQ(page.find("\n    \n"), std::string::npos);
}
