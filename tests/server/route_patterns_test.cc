// Route paths as the HTTP library's patterns: path parameters become one-segment wildcards,
// and a path that is no regular expression is refused with the option that holds it.
#include "server/route_patterns.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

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
       {"/v1/whisper-1/transcriptions", "/v1/:model/transcriptions"},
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
    const std::regex compiled(pattern);
    for (const std::string& path : c.matched) EXPECT_TRUE(std::regex_match(path, compiled)) << path;
    for (const std::string& path : c.unmatched) {
      EXPECT_FALSE(std::regex_match(path, compiled)) << path;
    }
  }
}

TEST(RoutePatterns, HooksMatchRequestsAsTheLibraryRoutesThem) {
  const struct {
    const char* path;
    const char* request_path;
    bool matches;
  } cases[] = {
      {"/health", "/health", true},
      {"/health", "/health/", false},
      {"/health", "/x/health", false},
      {"/v1/health", "/v1/health", true},
      {"/:tenant/load", "/acme/load", true},
      {"/:tenant/load", "/load", false},
      {"/:tenant/load", "/a/b/load", false},
      {"/(?:v1|v2)/", "/v2/", true},
      {"/(?:v1|v2)/", "/v3/", false},
      {"/v1(", "/v1(", false},  // no regular expression: matches nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_matches(c.path, c.request_path), c.matches)
        << c.path << " for " << c.request_path;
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
    server_settings server;
    server.request_path = c.request_path;
    server.inference_path = c.inference_path;
    std::string error;
    EXPECT_EQ(check_route_patterns(server, error), c.error_start.empty());
    if (c.error_start.empty()) continue;
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    // One line, with the expression's fault after the option.
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_GT(error.size(), c.error_start.size() + 10) << error;
  }
}

}  // namespace
