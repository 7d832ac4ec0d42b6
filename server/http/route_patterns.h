// Route paths of the command line as the regular expressions the route table matches.
#ifndef VELMORA_SERVER_HTTP_ROUTE_PATTERNS_H_
#define VELMORA_SERVER_HTTP_ROUTE_PATTERNS_H_

#include <string>

// The pattern to register for a route path. A route is an ECMAScript regular expression that
// must match the whole request path; a segment written "/:name" (':' up to the next '/' or the end)
// becomes "/[^/]+", so that it matches any one non-empty segment. Everything else is kept as the
// expression it is.
std::string route_pattern(const std::string& path);

#endif  // VELMORA_SERVER_HTTP_ROUTE_PATTERNS_H_
