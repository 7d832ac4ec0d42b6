// The lookups the handlers make in a request: header fields by name in any case, the n-th of
// several, the first form part of a name, and whether a body follows the head.
#include "server/http/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Request, HeaderFieldsAreFoundByNameInAnyCase) {
  http_request request;
  request.headers = {{"Host", "127.0.0.1:8080"},
                     {"origin", "http://a.b"},
                     {"X-Empty", ""},
                     {"ORIGIN", "http://c.d"}};
  const struct {
    const char* name;
    size_t index;
    bool present;
    const char* value;
    size_t count;
  } cases[] = {
      {"Host", 0, true, "127.0.0.1:8080", 1},
      {"host", 0, true, "127.0.0.1:8080", 1},
      {"HOST", 1, true, "", 1},  // only one Host
      {"Origin", 0, true, "http://a.b", 2},
      {"Origin", 1, true, "http://c.d", 2},
      {"Origin", 2, true, "", 2},
      {"X-Empty", 0, true, "", 1},  // present, with an empty value
      {"Authorization", 0, false, "", 0},
      {"Hos", 0, false, "", 0},
      {"Hostx", 0, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(c.index));
    EXPECT_EQ(has_header(request, c.name), c.present);
    EXPECT_EQ(header_value(request, c.name, c.index), c.value);
    EXPECT_EQ(header_value_count(request, c.name), c.count);
  }
}

TEST(Request, TheTargetSplitsIntoADecodedPathAndQuery) {
  using query = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* target;
    const char* path;
    query parameters;
  } cases[] = {
      {"/inference", "/inference", {}},
      {"/a%20b/%2e%2e/c", "/a b/../c", {}},  // decoded: the static files refuse what climbs
      {"/a+b?x=1&y=a+b%26c&flag&&=v",
       "/a+b",
       {{"x", "1"}, {"y", "a b&c"}, {"flag", ""}, {"", "v"}}},
      {"/bad%zz%4", "/bad%zz%4", {}},  // escapes that are none stay as they are
      {"/?", "/", {}},
  };
  for (const auto& c : cases) {
    http_request request;
    request.target = c.target;
    split_target(request);
    EXPECT_EQ(request.path, c.path) << c.target;
    EXPECT_EQ(request.query, c.parameters) << c.target;
  }
}

// A target in absolute form, as a client of a proxy sends it: its authority and its origin
// form. Any other target is not one.
TEST(Request, ATargetInAbsoluteFormIsItsAuthorityAndOriginForm) {
  const struct {
    const char* target;
    bool absolute;
    const char* authority;
    const char* origin_form;
  } cases[] = {
      {"http://127.0.0.1:8080/health?x=1", true, "127.0.0.1:8080", "/health?x=1"},
      {"HTTPS://Example.org/inference", true, "Example.org", "/inference"},
      {"http://host", true, "host", "/"},
      {"http://host?x", true, "host", "/?x"},
      {"http:///health", true, "", "/health"},  // refused by the transport: no host
      {"http://user@host/", true, "user@host", "/"},
      {"/health", false, "", ""},
      {"//host/health", false, "", ""},
      {"ftp://host/file", false, "", ""},
      {"*", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string authority, origin_form;
    EXPECT_EQ(split_absolute_form(c.target, authority, origin_form), c.absolute) << c.target;
    if (!c.absolute) continue;
    EXPECT_EQ(authority, c.authority) << c.target;
    EXPECT_EQ(origin_form, c.origin_form) << c.target;
  }
}

TEST(Request, TheFirstFormPartOfANameCounts) {
  http_request request;
  request.parts = {{"file", "RIFF", "one.wav", "audio/wav"},
                   {"prompt", "first", "", ""},
                   {"prompt", "second", "", ""},
                   {"", "nameless", "", ""}};
  const struct {
    const char* name;
    const char* content;  // null: no such part
  } cases[] = {
      {"file", "RIFF"},
      {"prompt", "first"},
      {"Prompt", nullptr},
      {"model", nullptr},
  };
  for (const auto& c : cases) {
    const form_part* part = find_form_part(request, c.name);
    ASSERT_EQ(part != nullptr, c.content != nullptr) << c.name;
    if (part != nullptr) {
      EXPECT_EQ(part->content, c.content) << c.name;
    }
  }
  EXPECT_EQ(find_form_part(request, "file")->filename, "one.wav");
  EXPECT_EQ(find_form_part(http_request{}, "file"), nullptr);
}

TEST(Request, ABodyFollowsWhenTheHeadAnnouncesOne) {
  const struct {
    std::vector<header_field> headers;
    bool body;
  } cases[] = {
      {{}, false},
      {{{"Content-Length", "0"}}, false},
      {{{"Content-Length", "10"}}, true},
      {{{"content-length", "1"}}, true},
      {{{"Transfer-Encoding", "chunked"}}, true},
      {{{"Host", "h"}, {"Expect", "100-continue"}}, false},
  };
  for (const auto& c : cases) {
    http_request request;
    request.headers = c.headers;
    EXPECT_EQ(request_has_body(request), c.body)
        << (c.headers.empty() ? "no header" : c.headers.front().name);
  }
}

TEST(Request, TheClientIsThereUntilTheTransportSaysOtherwise) {
  http_request request;
  ASSERT_NE(request.client, nullptr);
  EXPECT_FALSE(client_gone(request));
  request.client->gone = true;
  EXPECT_TRUE(client_gone(request));
  request.client = nullptr;  // a request made without a connection
  EXPECT_FALSE(client_gone(request));
}

}  // namespace
