#include "server/route_patterns.h"

#include <algorithm>
#include <regex>

namespace {

bool compiles(const std::string& pattern, std::string& fault) {
  try {
    std::regex compiled(pattern);  // the library's own construction: ECMAScript, no flags
    return true;
  } catch (const std::regex_error& e) {
    fault = e.what();
    return false;
  }
}

}  // namespace

std::string route_pattern(const std::string& path) {
  std::string pattern;
  size_t at = 0;
  while (at < path.size()) {
    const size_t segment_end = std::min(path.find('/', at + 1), path.size());
    if (path[at] == '/' && at + 2 < segment_end && path[at + 1] == ':') {
      pattern += "/[^/]+";
    } else {
      pattern.append(path, at, segment_end - at);
    }
    at = segment_end;
  }
  return pattern;
}

bool route_matches(const std::string& path, const std::string& request_path) {
  try {
    return std::regex_match(request_path, std::regex(route_pattern(path)));
  } catch (const std::regex_error&) {
    return false;
  }
}

bool check_route_patterns(const server_settings& server, std::string& error) {
  struct route {
    std::string path;
    const char* option;  // the option to blame
    const std::string& value;
  };
  // Routes led by the request path alone come first: a fault there is the request path's own,
  // even when it also shows in the inference route.
  const route routes[] = {
      {server.request_path + "/", "--request-path", server.request_path},
      {server.request_path + "/load", "--request-path", server.request_path},
      {server.request_path + "/health", "--request-path", server.request_path},
      {server.request_path + server.inference_path, "--inference-path", server.inference_path},
  };
  for (const route& r : routes) {
    std::string fault;
    if (!compiles(route_pattern(r.path), fault)) {
      error = "invalid value '" + r.value + "' for option '" + r.option +
              "' (routes are regular expressions): " + fault;
      return false;
    }
  }
  return true;
}
