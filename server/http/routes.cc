/*
 * Turns the configured routes into matchers up front, so a lookup only scans the table, comparing
 * methods before running a path's matcher.
 */
#include "server/http/routes.h"

#include <utility>

#include "server/http/route_patterns.h"

bool compile_routes(std::vector<route> routes, route_table& table, std::string& error) {
  table.routes.clear();
  for (route& r : routes) {
    route_matcher pattern;
    // On failure the table keeps the routes compiled before this one.
    if (!compile_route_matcher(r.path, pattern, error)) return false;
    table.routes.push_back({std::move(r), std::move(pattern)});
  }
  return true;
}

const compiled_route* match_route(const route_table& table, const std::string& method,
                                  const std::string& path) {
  const std::string& wanted = method == "HEAD" ? std::string("GET") : method;
  for (const compiled_route& r : table.routes) {
    // The pointer leads into table.routes, so it lasts only while that vector is unchanged.
    if (r.spec.method == wanted && route_matches(r.pattern, path)) return &r;
  }
  return nullptr;
}
