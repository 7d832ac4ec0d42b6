// Route paths as the route table's patterns: path parameters become one-segment wildcards, the
// table serves a request by its first route that matches, and a path that is no regular
// expression is refused with the option that holds it.
#include "server/http/route_patterns.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "server/http/routes.h"
#include "server/route_names.h"
#include "server/server_routes.h"

namespace {

// A parameter becomes "[^/]+", which needs at least one character and stops at a slash. So
// "/v1/:model/transcriptions" matches "/v1/any-model/transcriptions", but neither
// "/v1//transcriptions" (nothing between the slashes) nor "/v1/a/b/transcriptions" (a slash inside
// the wildcard).
TEST(RoutePatterns, PathParametersMatchOneSegment) {
  struct pattern_case {
    std::string path;
    // The expected text of the pattern, compared before it is compiled, so a change in the
    // rewriting shows even where the new pattern would match the same paths.
    std::string pattern;
    std::vector<std::string> matched;
    std::vector<std::string> unmatched;
  };
  // A parameter runs to the end of its segment, whatever follows the name: "/api/:id.json" turns
  // into "/api/[^/]+", so the ".json" is part of the parameter and "/api/7" matches as well as
  // "/api/7.json".
  const pattern_case cases[] = {
      {"/inference", "/inference", {"/inference"}, {"/inference/", "/x/inference"}},
      {"", "", {""}, {"/"}},
      {"/v1/:model/transcriptions",
       "/v1/[^/]+/transcriptions",
       {"/v1/any-model/transcriptions", "/v1/:model/transcriptions"},
       {"/v1//transcriptions", "/v1/a/b/transcriptions", "/v1/transcriptions"}},
      {"/:tenant/", "/[^/]+/", {"/acme/"}, {"//", "/acme", "/a/b/"}},
      {"/:a/:b", "/[^/]+/[^/]+", {"/x/y"}, {"/x", "/x/y/z"}},
      {"/api/:id.json", "/api/[^/]+", {"/api/7.json", "/api/7"}, {"/api/"}},
      // Not a parameter: ':' alone, inside a segment, or in a group of the expression.
      {"/:", "/:", {"/:"}, {"/x"}},
      {"/a:b", "/a:b", {"/a:b"}, {"/ab"}},
      {"/(?:v1|v2)/asr", "/(?:v1|v2)/asr", {"/v1/asr", "/v2/asr"}, {"/v3/asr"}},
      {"/v[0-9]+/:x", "/v[0-9]+/[^/]+", {"/v12/asr"}, {"/v/asr"}},
  };
  for (const pattern_case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string pattern = route_pattern(c.path);
    EXPECT_EQ(pattern, c.pattern);
    // The rest of a path stays expression syntax, as in "/(?:v1|v2)/asr". std::regex reads its
    // ECMAScript grammar by default and throws on a malformed pattern, which would fail the test
    // here.
    const std::regex compiled(pattern);
    // regex_match succeeds only when the expression covers the whole string. That is why the
    // patterns carry no anchors and "/x/inference" still fails against "/inference".
    for (const std::string& path : c.matched) EXPECT_TRUE(std::regex_match(path, compiled)) << path;
    for (const std::string& path : c.unmatched) {
      EXPECT_FALSE(std::regex_match(path, compiled)) << path;
    }
  }
}

// Fills in just the fields that matching and the label checks read. The handler is left as the
// route's default, so routes made here are for lookup and are not called.
route route_of(const std::string& method, const std::string& path, const std::string& label = "") {
  route r;
  r.method = method;
  r.path = path;
  r.policy.label = label;
  return r;
}

// The index of the route that serves method on path, -1 for none.
int served_by(const route_table& table, const std::string& method, const std::string& path) {
  // The result points into table.routes, so subtracting the start of that vector gives the index.
  // This holds only while the table lives and its vector is not changed.
  const compiled_route* matched = match_route(table, method, path);
  return matched == nullptr ? -1 : static_cast<int>(matched - table.routes.data());
}

TEST(RouteTable, TheFirstRouteOfTheMethodWhosePatternMatchesTheWholePathServes) {
  // The order of this list is what is tested, and the numbers beside the entries are the indexes
  // expected below. "/docs/intro" fits both 5 and 6 for GET; swapping the two would let "/docs/.*"
  // take it.
  std::vector<route> routes = {
      route_of("GET", "/health", "health"),            // 0
      route_of("POST", "/:tenant/load", "reload"),     // 1
      route_of("GET", "/(?:v1|v2)/", "page"),          // 2
      route_of("POST", "/inference", "inference"),     // 3
      route_of("OPTIONS", "/inference", "preflight"),  // 4
      route_of("GET", "/docs/intro", "page"),          // 5
      route_of("GET", "/docs/.*", "page"),             // 6: after the route above
      route_of("POST", "/docs/.*"),                    // 7
      route_of("GET", "/v[0-9]+/:model/info"),         // 8
  };
  route_table table;
  std::string error;
  ASSERT_TRUE(compile_routes(routes, table, error)) << error;
  ASSERT_EQ(table.routes.size(), routes.size());
  // The table keeps the path as it was registered, "/:tenant/load" and not "/[^/]+/load", so the
  // original spelling stays available beside the compiled pattern.
  for (size_t i = 0; i < routes.size(); ++i) {
    EXPECT_EQ(table.routes[i].spec.path, routes[i].path) << "kept in registration order";
    EXPECT_EQ(table.routes[i].spec.policy.label, routes[i].policy.label);
  }
  // A route must fit by method as well as by path, and the search goes on past those that fit by
  // path alone: POST "/docs/intro" passes over 5 and 6, which are GET routes, and lands on 7.
  const struct {
    const char* method;
    const char* path;
    int route;  // -1: none serves it
  } cases[] = {
      {"GET", "/health", 0},
      {"HEAD", "/health", 0},  // GET routes serve HEAD
      {"POST", "/health", -1},
      {"DELETE", "/health", -1},
      {"GET", "/health/", -1},  // the whole path must match
      {"GET", "/x/health", -1},
      {"GET", "/healthy", -1},
      {"POST", "/acme/load", 1},
      {"POST", "/:tenant/load", 1},
      {"POST", "/load", -1},
      {"POST", "//load", -1},
      {"POST", "/a/b/load", -1},
      {"GET", "/acme/load", -1},
      {"GET", "/v2/", 2},
      {"HEAD", "/v1/", 2},
      {"GET", "/v3/", -1},
      {"POST", "/inference", 3},
      {"OPTIONS", "/inference", 4},
      {"GET", "/inference", -1},
      {"HEAD", "/inference", -1},  // HEAD only where a GET route is
      {"GET", "/docs/intro", 5},
      {"HEAD", "/docs/intro", 5},
      {"GET", "/docs/other", 6},
      {"GET", "/docs/a/b", 6},
      {"POST", "/docs/intro", 7},
      {"GET", "/v12/quav/info", 8},
      {"GET", "/v/quav/info", -1},
      {"GET", "/v1/a/b/info", -1},
      {"GET", "", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(served_by(table, c.method, c.path), c.route) << c.method << " " << c.path;
  }
  EXPECT_EQ(match_route(route_table{}, "GET", "/"), nullptr);
}

TEST(RouteTable, APathThatIsNoRegularExpressionIsRefused) {
  // An open group, an open bracket, a closing parenthesis without its partner and an open repeat
  // count. The valid "/fine" comes first in the list, so one bad route is enough to refuse the
  // whole set.
  for (const char* path : {"/v1(", "/a[", "/x)", "/a{2"}) {
    route_table table;
    std::string error;
    EXPECT_FALSE(compile_routes({route_of("GET", "/fine"), route_of("POST", path)}, table, error))
        << path;
    EXPECT_FALSE(error.empty()) << path;
  }
}

// The inference route's path is the request path followed by the inference path, here
// "/:tenant/audio/:task". "/acme/audio/transcriptions" fits it, while "/audio/transcriptions"
// lacks the leading tenant segment and finds no route.
TEST(ServerRoutes, EachPathOfTheSettingsGoesToItsRoute) {
  service_state state;
  state.server.request_path = "/:tenant";
  state.server.inference_path = "/audio/:task";
  const std::string page = "<html></html>";
  route_table table;
  std::string error;
  ASSERT_TRUE(build_route_table(state, page, table, error)) << error;
  const struct {
    const char* method;
    const char* path;
    const char* label;  // null: no route serves it
    bool blocking;
  } cases[] = {
      {"GET", "/acme/", route_page, false},
      {"HEAD", "/acme/", route_page, false},
      {"GET", "/acme/health", route_health, false},
      {"HEAD", "/acme/health", route_health, false},
      {"OPTIONS", "/acme/audio/transcriptions", route_preflight, false},
      {"POST", "/acme/audio/transcriptions", route_inference, true},
      {"POST", "/acme/load", route_reload, true},
      {"GET", "/acme/audio/transcriptions", nullptr, false},
      {"POST", "/acme/", nullptr, false},
      {"POST", "/acme/audio/a/b", nullptr, false},
      {"POST", "/audio/transcriptions", nullptr, false},
      {"GET", "/a/b/", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const compiled_route* matched = match_route(table, c.method, c.path);
    // Cases without a route end here, because the checks after this block dereference the match.
    if (c.label == nullptr) {
      EXPECT_EQ(matched, nullptr);
      continue;
    }
    ASSERT_NE(matched, nullptr);
    EXPECT_EQ(matched->spec.policy.label, c.label);
    EXPECT_EQ(matched->spec.blocking, c.blocking);
    EXPECT_TRUE(matched->spec.handler);
    // Only the engine routes ask the queue on the head, before the body is sent.
    EXPECT_EQ(static_cast<bool>(matched->spec.head_check), c.blocking);
  }

  // The page and the health route answer from the table as it is.
  const struct {
    const char* path;
    std::string body;
    const char* content_type;
  } answers[] = {
      {"/acme/", page, "text/html"},
      {"/acme/health", R"({"status":"ok",)", "application/json"},
  };
  for (const auto& a : answers) {
    const compiled_route* matched = match_route(table, "GET", a.path);
    ASSERT_NE(matched, nullptr) << a.path;
    // The handler is called directly with a request built by hand, so no socket or running server
    // is needed.
    http_request request;
    request.method = "GET";
    request.path = a.path;
    http_answer answer;
    matched->spec.handler(request, answer);
    EXPECT_EQ(answer.status, 200) << a.path;
    // The health answer's fields after its status change as the server runs.
    const bool health = std::string(a.path).find("health") != std::string::npos;
    // For the health route only the start of the body is compared: the 15 characters of the
    // expected text. The page must be equal in full.
    EXPECT_EQ(health ? answer.body.substr(0, a.body.size()) : answer.body, a.body) << a.path;
    EXPECT_EQ(answer.content_type, a.content_type) << a.path;
  }
}

TEST(RoutePatterns, InvalidExpressionsNameTheirOption) {
  struct check_case {
    std::string request_path;
    std::string inference_path;
    std::string error_start;  // empty: the routes are valid
  };
  // The blame falls on the first option that breaks an expression. "/v1" is valid by itself, so
  // "/v1" with "/a[" names --inference-path; "/a{2" is already broken in the request path and
  // names --request-path.
  const check_case cases[] = {
      {"", "/inference", ""},
      {"/v1", "/audio/transcriptions", ""},
      {"/:tenant", "/:task", ""},
      {"/v1(", "/inference", "invalid value '/v1(' for option '--request-path' "},
      {"/v1", "/a[", "invalid value '/a[' for option '--inference-path' "},
      {"", "/x)", "invalid value '/x)' for option '--inference-path' "},
      // Only together are they an expression; the page route under the request path is not.
      {"/v(1", "/x)", "invalid value '/v(1' for option '--request-path' "},
      {"/a{2", "/inference", "invalid value '/a{2' for option '--request-path' "},
  };
  for (const check_case& c : cases) {
    SCOPED_TRACE(c.request_path + " " + c.inference_path);
    service_state state;
    state.server.request_path = c.request_path;
    state.server.inference_path = c.inference_path;
    const std::string page;
    route_table table;
    std::string error;
    // One check for both outcomes: building must succeed exactly when no error text is expected,
    // and the text that came back is printed on a mismatch.
    EXPECT_EQ(build_route_table(state, page, table, error), c.error_start.empty()) << error;
    if (c.error_start.empty()) continue;
    // Searching backwards from position 0 can only find the text at the very start, so this tests
    // for a prefix.
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    // One line, with the expression's fault after the option.
    EXPECT_EQ(error.find('\n'), std::string::npos);
    // More than ten characters must follow the prefix, so a message that ends after the option's
    // name fails.
    EXPECT_GT(error.size(), c.error_start.size() + 10) << error;
  }
}

}  // namespace
