// A plain path that a route of the command line answers, for the page to show and post to.
#ifndef VELMORA_SERVER_ROUTE_EXAMPLE_H_
#define VELMORA_SERVER_ROUTE_EXAMPLE_H_

#include <string>

// Derives a path without expression syntax that the route of path (see route_pattern) matches,
// into example. A "/:name" segment stays as written (it matches itself); a character class its
// first character (or a plain one it admits, for a negated class); a group or a list of
// alternatives its first alternative; "?" and "*" take their item zero times, "+" once, "{n}" and
// "{n,m}" n times but at least once (unless the bound is 0); an escaped character stands for
// itself, "\d" for "0",
// "\w" for "a"; "." becomes "x"; "^", "$", "\b" and "\B" drop out. A plain path is its own
// example. False, with example unspecified, when the path holds what has no plain instance here
// (a lookahead, a back reference, an escape such as "\s"), is no valid expression, or when the
// derived text does not match the route after all.
bool route_example(const std::string& path, std::string& example);

#endif  // VELMORA_SERVER_ROUTE_EXAMPLE_H_
