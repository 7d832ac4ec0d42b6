// Route paths as the route table's patterns: path parameters become one-segment wildcards, the
// matcher agrees with the library's regular expressions on what it takes and refuses the rest,
// no path however long makes it go back, the table serves a request by its first route that
// matches, and a path that is no expression is refused with the option that holds it.
#include "server/http/route_patterns.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "server/http/routes.h"
#include "server/records/route_names.h"
#include "server/startup/server_routes.h"

namespace {

TEST(RoutePatterns, PathParametersMatchOneSegment) {
  struct pattern_case {
    std::string path;
    std::string pattern;
    std::vector<std::string> matched;
    std::vector<std::string> unmatched;
  };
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
    route_matcher compiled;
    std::string error;
    ASSERT_TRUE(compile_route_matcher(c.path, compiled, error)) << error;
    for (const std::string& path : c.matched) EXPECT_TRUE(route_matches(compiled, path)) << path;
    for (const std::string& path : c.unmatched) {
      EXPECT_FALSE(route_matches(compiled, path)) << path;
    }
  }
}

// Every path of up to four bytes from a few that the expressions below care about.
std::vector<std::string> short_paths() {
  const std::string bytes = "/a1_-.\n\\]}";
  std::vector<std::string> paths = {""};
  for (size_t begin = 0, length = 0; length < 4; ++length) {
    const size_t end = paths.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : bytes) paths.push_back(paths[i] + c);
    }
    begin = end;
  }
  return paths;
}

// On paths short enough for it, the library's backtracking matcher is the reference: the
// route matcher takes the same whole paths for every kind of expression it accepts.
TEST(RoutePatterns, TheMatcherAgreesWithTheLibrarysExpressions) {
  const char* const expressions[] = {
      "",
      "/",
      "/a",
      "/a1",
      "a|/",
      "/a|/1|",
      "(?:/a|/1)+",
      "/(a|1)*",
      "/(a|)+1",
      "/a*",
      "/a+",
      "/a?",
      "/a*?",
      "/a+?1",
      "/a??",
      "/a{2}",
      "/a{1,2}",
      "/a{2,}",
      "/a{0}1",
      "/a{0,0}",
      "/(a{1,2}){2}",
      "/(a*)*",
      "/(a*|1)+_",
      "((/)?)*a",
      ".*",
      "/.+",
      "/..",
      "[/a]+",
      "[^/]+",
      "/[^/]+/?",
      "/[a-z0-9_]*",
      "/[-a]",
      "/[a-]",
      "/[.]",
      "/[\\\\]",
      "/[\\d_]+",
      "[\\w/]*",
      "/[\\W]",
      "/\\d",
      "/\\D",
      "/\\w+",
      "/\\W",
      "/\\s",
      "[\\S]*",
      "/\\.",
      "\\/a",
      "/\\-",
      "/\\x61",
      "/\\u0031",
      "/\\n",
      "/[\\n]",
      "^/a$",
      "/a$",
      "^/",
      "/\\ba",
      "/a\\b",
      "a\\B1",
      "/\\B",
      "a\\b/",
      "/a}",
      "/]",
      "[^]]+",
      "/[a1]{1,3}$",
      "(?:(?:/)(a)|1)_?",
  };
  const std::vector<std::string> paths = short_paths();
  for (const char* expression : expressions) {
    SCOPED_TRACE(expression);
    route_matcher matcher;
    std::string error;
    ASSERT_TRUE(compile_route_expression(expression, matcher, error)) << error;
    const std::regex reference(expression);
    int matched = 0;
    for (const std::string& path : paths) {
      const bool expected = std::regex_match(path, reference);
      matched += expected;
      EXPECT_EQ(route_matches(matcher, path), expected) << "'" << path << "'";
    }
    EXPECT_GT(matched, 0) << "the table should show each expression matching something";
  }
}

// A route is matched a byte at a time over every way through it at once: a path of a megabyte
// against a parameter, or a nest of counts that would make a backtracking matcher try
// exponentially many ways (or recurse once per byte until the stack is gone), is answered
// with one pass over the path.
TEST(RoutePatterns, NoPathMakesTheMatcherGoBack) {
  const std::string long_segment(1 << 20, 'a');
  const std::string slashes(100000, '/');
  const struct {
    const char* route;
    std::string path;
    bool matched;
  } cases[] = {
      {"/:name/health", "/" + std::string(28000, 'a') + "/health", true},
      {"/:name/health", "/" + long_segment + "/health", true},
      {"/:name/health", "/" + long_segment + "/healt", false},
      {"/:name/health", slashes + "health", false},
      {"/:name", "/" + long_segment, true},
      {"/:name", "/" + long_segment + "/", false},
      {"/(a*)*b", "/" + long_segment, false},
      {"/(a|aa)+$", "/" + long_segment, true},
      {"/(?:a+)+b", "/" + std::string(100000, 'a') + "c", false},
      {"/.*/.*/.*x", slashes + "y", false},
      {"/\\w+\\b", "/" + long_segment, true},
      {"/docs/.*", "/docs/" + slashes, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " on " + std::to_string(c.path.size()) + " bytes");
    route_matcher matcher;
    std::string error;
    ASSERT_TRUE(compile_route_matcher(c.route, matcher, error)) << error;
    EXPECT_EQ(route_matches(matcher, c.path), c.matched);
  }
}

// What needs backtracking to match, or cannot be matched as bytes, is refused at start-up with
// what it is and where, rather than taken and matched otherwise than written.
TEST(RoutePatterns, WhatTheMatcherCannotTakeIsRefusedWithItsReason) {
  const struct {
    const char* path;
    const char* reason;
  } cases[] = {
      {"/(?=a)a",
       "a lookahead, lookbehind or named group (routes are matched without going back) at "
       "character 2"},
      {"/(?!a)b", "a lookahead"},
      {"/(?<=a)b", "a lookahead"},
      {"/(?<n>a)", "named group"},
      {"/(a)\\1", "a back reference (routes are matched without going back) at character 5"},
      {"/\\k<n>", "a named back reference"},
      {"/\\q", "an unknown escape '\\q' at character 2"},
      {"/\\u0100", "past one byte"},
      {"/\\x4", "without its hex digits"},
      {"/\\07", "an octal escape"},
      {"/a\\", "a '\\' that escapes nothing"},
      {"*/a", "a count with nothing before it at character 1"},
      {"{2}/a", "a count with nothing before it"},
      {"/a**", "a count of a count at character 4"},
      {"/a+*", "a count of a count"},
      {"/a???", "a count of a count"},
      {"/^*", "a count of '^'"},
      {"/\\b+", "a count of '^', '$', '\\b' or '\\B'"},
      {"/a{x}", "braces that are no count at character 3"},
      {"/a{2", "braces that are no count"},
      {"/a{,2}", "braces that are no count"},
      {"/a{2,1}", "a count whose bounds run backwards"},
      {"/a{100001}", "a count past 100000"},
      {"/(a", "a group '(' left open at character 2"},
      {"/a)", "a ')' that closes no group at character 3"},
      {"/[a-z", "a class '[' left open"},
      {"/[z-a]", "a range that runs backwards"},
      {"/[\\d-z]", "a range with a class such as '\\d' at one end"},
      {"/[\\B]", "'\\B' inside a class"},
      {"/(a{999}){999}", "a route that needs more than 2000 steps to match"},
      {"/a{2001}", "more than 2000 steps"},
      {"/:id/(a", "a group '(' left open at character 8 of '/[^/]+/(a'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    route_matcher matcher;
    std::string error;
    EXPECT_FALSE(compile_route_matcher(c.path, matcher, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  // Counts of nothing repeat nothing, however many: no steps to run out of.
  route_matcher matcher;
  std::string error;
  EXPECT_TRUE(compile_route_matcher("/((){100000}){100000}a", matcher, error)) << error;
  EXPECT_TRUE(route_matches(matcher, "/a"));
  EXPECT_FALSE(route_matches(route_matcher{}, "")) << "a default matcher matches nothing";
}

route route_of(const std::string& method, const std::string& path, const std::string& label = "") {
  route r;
  r.method = method;
  r.path = path;
  r.policy.label = label;
  return r;
}

// The index of the route that serves method on path, -1 for none.
int served_by(const route_table& table, const std::string& method, const std::string& path) {
  const compiled_route* matched = match_route(table, method, path);
  return matched == nullptr ? -1 : static_cast<int>(matched - table.routes.data());
}

TEST(RouteTable, TheFirstRouteOfTheMethodWhosePatternMatchesTheWholePathServes) {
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
  for (size_t i = 0; i < routes.size(); ++i) {
    EXPECT_EQ(table.routes[i].spec.path, routes[i].path) << "kept in registration order";
    EXPECT_EQ(table.routes[i].spec.policy.label, routes[i].policy.label);
  }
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
  for (const char* path : {"/v1(", "/a[", "/x)", "/a{2"}) {
    route_table table;
    std::string error;
    EXPECT_FALSE(compile_routes({route_of("GET", "/fine"), route_of("POST", path)}, table, error))
        << path;
    EXPECT_FALSE(error.empty()) << path;
  }
}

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
    http_request request;
    request.method = "GET";
    request.path = a.path;
    http_answer answer;
    matched->spec.handler(request, answer);
    EXPECT_EQ(answer.status, 200) << a.path;
    // The health answer's fields after its status change as the server runs.
    const bool health = std::string(a.path).find("health") != std::string::npos;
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
    EXPECT_EQ(build_route_table(state, page, table, error), c.error_start.empty()) << error;
    if (c.error_start.empty()) continue;
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    // One line, with the expression's fault after the option.
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_GT(error.size(), c.error_start.size() + 10) << error;
  }
}

}  // namespace
