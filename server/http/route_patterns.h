// Route paths of the command line as the expressions the route table matches, and the matcher
// that matches them against request paths.
#ifndef VELMORA_SERVER_HTTP_ROUTE_PATTERNS_H_
#define VELMORA_SERVER_HTTP_ROUTE_PATTERNS_H_

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The expression of a route path. A route is an ECMAScript regular expression that must match
// the whole request path; a segment written "/:name" (':' up to the next '/' or the end)
// becomes "/[^/]+", so that it matches any one non-empty segment. Everything else is kept as the
// expression it is.
std::string route_pattern(const std::string& path);

// The most steps a compiled route may have. A request path is matched in time proportional to
// its length times the route's steps, so this bounds what one byte of a path can cost; counts
// ("{n}", "{n,m}") repeat what they follow and count that many times.
constexpr size_t max_route_steps = 2000;

// One step of a compiled route (Thompson's construction): take one byte of a set, fork, jump,
// check a place in the path without taking a byte, or accept.
struct route_step {
  enum class kind : uint8_t { byte, fork, jump, check, accept };
  enum class place : uint8_t { start, end, word_boundary, not_word_boundary };
  kind what = kind::accept;
  place where = place::start;  // check: what must hold here
  int next = 0;                // jump, fork: where to go on; byte and check go on to the next
  int other = 0;               // fork: the second way
  std::bitset<256> bytes;      // byte: the bytes it takes
};

// A route path compiled for matching.
struct route_matcher {
  std::vector<route_step> steps;  // begins at steps[0]
};

// Compiles the expression of path (see route_pattern). The expression is ECMAScript's syntax
// without what needs backtracking or unbounded memory to match: literal bytes, escapes
// ("\.", "\/", "\t", "\x41", "\u0041", "\cA", "\0"), ".", classes ("[a-z0-9_]", "[^/]", with
// "\d", "\w", "\s" and their negations inside and out), groups ("(...)", "(?:...)"),
// alternatives ("|"), counts ("*", "+", "?", "{n}", "{n,}", "{n,m}", each also lazy with a
// trailing "?", which changes nothing for a whole match), and the checks "^", "$", "\b", "\B".
// False, with one line in error saying what cannot be taken and where, for a path that is no
// such expression: a lookahead or lookbehind, a back reference, a named group, an unknown
// letter escape, a count of nothing or of a count, an open group or class, a backwards range,
// braces that are no count, groups nested more than 50 deep, or more than max_route_steps
// steps.
bool compile_route_matcher(const std::string& path, route_matcher& matcher, std::string& error);

// compile_route_matcher of an expression as it is, "/:name" segments included.
bool compile_route_expression(const std::string& expression, route_matcher& matcher,
                              std::string& error);

// Whether the route matches the whole of path. It runs every way through the route at once, a
// byte of the path at a time, so that no path, however long or odd, makes it go back: its time
// is linear in the path's length and its memory and stack do not depend on it. Any thread; a
// default matcher matches nothing.
bool route_matches(const route_matcher& matcher, const std::string& path);

#endif  // VELMORA_SERVER_HTTP_ROUTE_PATTERNS_H_
