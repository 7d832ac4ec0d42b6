// What handlers and hooks set on an answer: header fields by name in any case, the body with its
// type, and the endpoints' JSON error.
#include "server/http/answer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Answer, HeaderFieldsAreSetOnceByNameInAnyCase) {
  http_answer answer;
  set_header(answer, "Retry-After", "10");
  set_header(answer, "retry-after", "20");  // replaces, keeping the first spelling
  set_header(answer, "WWW-Authenticate", "Bearer");
  ASSERT_EQ(answer.headers.size(), 2u);
  EXPECT_EQ(answer.headers[0].name, "Retry-After");
  const struct {
    const char* name;
    bool present;
    const char* value;
  } cases[] = {
      {"Retry-After", true, "20"},          {"RETRY-AFTER", true, "20"},
      {"www-authenticate", true, "Bearer"}, {"Retry", false, ""},
      {"Content-Type", false, ""},  // the content type is a field of the record, not a header
  };
  set_content(answer, "{}", "application/json");
  for (const auto& c : cases) {
    EXPECT_EQ(answer_has_header(answer, c.name), c.present) << c.name;
    EXPECT_EQ(answer_header(answer, c.name), c.value) << c.name;
  }
  EXPECT_EQ(answer.body, "{}");
  EXPECT_EQ(answer.content_type, "application/json");
}

TEST(Answer, ErrorsAreJsonWithTheStatusAlreadySet) {
  const struct {
    int status;
    std::string reason;
    std::string body;
  } cases[] = {
      {200, "failed to process audio", R"({"error":"failed to process audio"})"},
      {503, "server busy", R"({"error":"server busy"})"},
      {200, "a \"quoted\" name\n", R"({"error":"a \"quoted\" name\n"})"},
      // Invalid UTF-8 from a client becomes U+FFFD rather than a failure.
      {400, "bad \xff byte", "{\"error\":\"bad \xef\xbf\xbd byte\"}"},
      {200, "", R"({"error":""})"},
  };
  for (const auto& c : cases) {
    http_answer answer;
    answer.status = c.status;
    answer_error(answer, c.reason);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.content_type, "application/json");
  }
}

}  // namespace
