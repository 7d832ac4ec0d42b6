#include "server/http/request.h"

#include <strings.h>

namespace {

bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

bool has_header(const http_request& request, const std::string& name) {
  return header_value_count(request, name) > 0;
}

std::string header_value(const http_request& request, const std::string& name, size_t index) {
  for (const header_field& field : request.headers) {
    if (same_name(field.name, name) && index-- == 0) return field.value;
  }
  return "";
}

size_t header_value_count(const http_request& request, const std::string& name) {
  size_t count = 0;
  for (const header_field& field : request.headers) count += same_name(field.name, name) ? 1 : 0;
  return count;
}

const form_part* find_form_part(const http_request& request, const std::string& name) {
  for (const form_part& part : request.parts) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

bool request_has_body(const http_request& request) {
  return has_header(request, "Transfer-Encoding") ||
         (has_header(request, "Content-Length") && header_value(request, "Content-Length") != "0");
}
