/*
 * Builds up an http_answer field by field for handlers and hooks. Header names are matched without
 * regard to case by a scan from the front, so where a name occurs twice, set_header replaces and
 * answer_header returns the first.
 */
#include "server/http/answer.h"

#include <nlohmann/json.hpp>
#include <utility>

void set_content(http_answer& answer, std::string body, const std::string& content_type) {
  answer.body = std::move(body);
  answer.content_type = content_type;
}

void set_header(http_answer& answer, const std::string& name, const std::string& value) {
  for (header_field& field : answer.headers) {
    if (same_header_name(field.name, name)) {
      field.value = value;
      return;
    }
  }
  answer.headers.push_back({name, value});
}

std::string answer_header(const http_answer& answer, const std::string& name) {
  for (const header_field& field : answer.headers) {
    if (same_header_name(field.name, name)) return field.value;
  }
  return "";
}

bool answer_has_header(const http_answer& answer, const std::string& name) {
  for (const header_field& field : answer.headers) {
    if (same_header_name(field.name, name)) return true;
  }
  return false;
}

void answer_error(http_answer& answer, const std::string& reason) {
  nlohmann::ordered_json body;
  body["error"] = reason;
  // No indentation and no ASCII escaping; the replace handler matters because dump would otherwise
  // throw on invalid UTF-8.
  set_content(answer, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
              "application/json");
}
