/*
 * Builds one line per finished request from fixed fields separated by blanks, and prints it. Empty
 * client, method and path fields become "-", and the path's blanks are escaped, so that the fields
 * keep their places for whoever splits the line. route_label serves the metrics as well.
 */
#include "server/records/request_log.h"

#include <cstdio>

#include "console/console_lines.h"
#include "console/escaped_text.h"

namespace {

// A path as one field of the line: escaped, with its blanks too.
std::string path_field(const std::string& path) {
  std::string out;
  for (char c : escaped_text(path)) {
    if (c == ' ') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out.empty() ? "-" : out;
}

}  // namespace

const char* route_label(const http_request& request) {
  if (request.public_file) return "static";
  // The pointer may lead into request's own string, hence the lifetime limit.
  return request.route.label.empty() ? "other" : request.route.label.c_str();
}

std::string request_log_line(const http_request& request, const answered_request& answered,
                             std::chrono::system_clock::time_point at) {
  char numbers[160];
  std::snprintf(numbers, sizeof numbers, " status=%d bytes=%llu time=%.3fs", answered.status,
                static_cast<unsigned long long>(answered.bytes_sent), answered.seconds);
  std::string line = iso_time(at) + " id=" + request.request_id +
                     " client=" + (request.remote_addr.empty() ? "-" : request.remote_addr) + " " +
                     (request.method.empty() ? "-" : escaped_text(request.method)) + " " +
                     path_field(request.path) + numbers;
  // The test also keeps the division below from a zero length. 1.5 s spent on 6 s of audio gives
  // rtf=0.250.
  if (answered.audio_s > 0) {
    // The buffer can be reused because line already holds a copy of its first text.
    std::snprintf(numbers, sizeof numbers, " audio=%.3fs rtf=%.3f", answered.audio_s,
                  answered.seconds / answered.audio_s);
    line += numbers;
  }
  return line;
}

void log_request(const http_request& request, const answered_request& answered) {
  const std::string line = request_log_line(request, answered, std::chrono::system_clock::now());
  // Passed as an argument, not as the format, since the line may contain percent signs such as
  // "%20".
  print_err("%s\n", line.c_str());
}
