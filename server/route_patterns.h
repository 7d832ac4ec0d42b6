// Route paths of the command line as the patterns the HTTP library registers.
#ifndef VELMORA_SERVER_ROUTE_PATTERNS_H_
#define VELMORA_SERVER_ROUTE_PATTERNS_H_

#include <string>

#include "server/settings.h"

// The pattern to register for a route path. The HTTP library takes a route as an ECMAScript
// regular expression that must match the whole request path, and knows no path parameters; a
// segment written "/:name" (':' up to the next '/' or the end) becomes "/[^/]+", so that it
// matches any one non-empty segment. Everything else is kept as the expression it is.
std::string route_pattern(const std::string& path);

// Whether request_path (a request's path, as the library decoded it) is one that the route
// registered for path serves, as the library matches it. The hooks that run before routing
// use it to tell the routes apart. False for a path that is no regular expression.
bool route_matches(const std::string& path, const std::string& request_path);

// Whether every route the server registers under these settings (the page, the inference and
// preflight route, the reload route, the health route) is a valid regular expression once
// translated. On false, error holds one line naming the option and the expression's fault,
// without "error: ".
bool check_route_patterns(const server_settings& server, std::string& error);

#endif  // VELMORA_SERVER_ROUTE_PATTERNS_H_
