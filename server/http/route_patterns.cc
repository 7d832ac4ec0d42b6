/*
 * Rewrites a route path segment by segment, each taken with its leading slash.
 */
#include "server/http/route_patterns.h"

#include <algorithm>

std::string route_pattern(const std::string& path) {
  std::string pattern;
  size_t at = 0;
  while (at < path.size()) {
    const size_t segment_end = std::min(path.find('/', at + 1), path.size());
    // A bare "/:" has no name and is kept as written.
    if (path[at] == '/' && at + 2 < segment_end && path[at + 1] == ':') {
      pattern += "/[^/]+";
    } else {
      pattern.append(path, at, segment_end - at);
    }
    at = segment_end;
  }
  return pattern;
}
