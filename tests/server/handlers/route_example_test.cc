// Plain paths for the routes of the command line: each derived path is one that the route
// matches, and a path with nothing plain to offer is refused rather than guessed.
#include "server/handlers/route_example.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "server/http/route_patterns.h"

namespace {

TEST(RouteExample, DerivesAPathThatTheRouteMatches) {
  struct example_case {
    std::string path;
    std::string example;
  };
  const example_case cases[] = {
      // Plain paths are their own examples.
      {"", ""},
      {"/inference", "/inference"},
      {"/v1/audio/transcriptions", "/v1/audio/transcriptions"},
      {"/a&b/\"><i>", "/a&b/\"><i>"},
      {"/a:b", "/a:b"},
      {"/:", "/:"},
      // Parameters stay as written: the text matches the parameter itself.
      {"/v1/:model/transcriptions", "/v1/:model/transcriptions"},
      {"/:a/:b", "/:a/:b"},
      {"/api/:id.json", "/api/:id.json"},
      // Classes, groups and alternatives give their first choice.
      {"/v[0-9]+", "/v0"},
      {"/v[1-9][0-9]*", "/v1"},
      {"/audio/(transcriptions|translations)", "/audio/transcriptions"},
      {"/v[0-9]+/audio/(transcriptions|translations)", "/v0/audio/transcriptions"},
      {"/(?:v1|v2)/asr", "/v1/asr"},
      {"/a|/b", "/a"},
      {"/((x|y)z|w)", "/xz"},
      {"/[.]", "/."},
      {"/[\\d]", "/0"},
      // Negated classes give a plain character that they admit.
      {"/[^/]+", "/x"},
      {"/[^x]", "/a"},
      // Counts: "?" and "*" none, "+" one, braces their least but one at the least.
      {"/models?", "/model"},
      {"/x(/y)*", "/x"},
      {"/a{3}", "/aaa"},
      {"/a{2,5}", "/aa"},
      {"/a{1,}", "/a"},
      {"/a{0,2}b", "/ab"},
      {"/a{0}b", "/b"},
      {"/[a-z]+?x", "/ax"},
      // Escapes and the wildcard.
      {"/file\\.json", "/file.json"},
      {"/\\-\\/\\(", "/-/("},
      {"/v\\d+", "/v0"},
      {"/\\w+", "/a"},
      {"/.+", "/x"},
      {"/\\bv1", "/v1"},
      // Anchors drop out.
      {"^/inference$", "/inference"},
  };
  for (const example_case& c : cases) {
    std::string example = "left over";
    ASSERT_TRUE(route_example(c.path, example)) << c.path;
    EXPECT_EQ(example, c.example) << c.path;
    EXPECT_TRUE(std::regex_match(example, std::regex(route_pattern(c.path)))) << c.path;
  }
}

TEST(RouteExample, RefusesWhatHasNoPlainInstance) {
  for (const char* path : {
           "/(?=a)a",         // a lookahead
           "/(a)\\1",         // a back reference
           "/\\s",            // a blank, which a plain path does not hold
           "/(a",             // a group left open
           "/a)",             // a group never opened
           "/[a-z",           // a class left open
           "/[z-a]",          // a class with its range backwards
           "*/a",             // a count of nothing
           "/a{x}",           // braces that are no count
           "/${port}/load",   // an anchor followed by braces
           "/a$/b",           // an end in the middle: "/a/b" does not match
           "/a\\bb",          // a word boundary inside a word: "/ab" does not match
           "/(a{999}){999}",  // too long to show
       }) {
    std::string example;
    EXPECT_FALSE(route_example(path, example)) << path << " gave " << example;
  }
}

}  // namespace
