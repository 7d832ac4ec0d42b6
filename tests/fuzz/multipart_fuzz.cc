// libFuzzer target: the first line of the input as a request's Content-Type, the rest as its
// body, through the multipart parser as the transport calls it. When the Content-Type has no
// boundary the line itself is tried as one, so that mutations of the body still reach the
// parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/http/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t line_end = input.find('\n');
  const std::string content_type = input.substr(0, line_end);
  const std::string body = line_end == std::string::npos ? "" : input.substr(line_end + 1);

  std::string boundary;
  if (multipart_boundary(content_type, boundary)) {
    if (boundary.empty() || boundary.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    if (!is_multipart_form(content_type)) __builtin_trap();
  } else {
    if (!boundary.empty()) __builtin_trap();
    boundary = content_type;
  }

  std::vector<form_part> parts;
  const multipart_result result = parse_multipart(body, boundary, parts);
  if (result != multipart_result::ok) {
    if (!parts.empty()) __builtin_trap();
    return 0;
  }
  if (parts.empty() || parts.size() > multipart_max_parts) __builtin_trap();
  // Every part's content is its own stretch of the body, in order, with a delimiter before it.
  size_t bytes = 0;
  size_t from = 0;
  for (const form_part& part : parts) {
    bytes += part.content.size() + boundary.size() + 2;
    const size_t at = body.find(part.content, from);
    if (at == std::string::npos) __builtin_trap();
    from = at + part.content.size();
  }
  if (bytes > body.size()) __builtin_trap();
  return 0;
}
