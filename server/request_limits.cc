#include "server/request_limits.h"

#include <cctype>
#include <utility>

#include "server/error_answers.h"

namespace {

// Content taken from a body until the limit; past it everything held is let go and the rest
// is counted, not kept.
struct body_budget {
  size_t left;
  bool over = false;

  void take(std::string& into, const char* data, size_t size) {
    if (over) return;
    if (size > left) {
      over = true;
      return;
    }
    left -= size;
    into.append(data, size);
  }
};

// The value of the header without surrounding spaces, in lower case.
std::string normalised_header(const httplib::Request& request, const char* name) {
  std::string value = request.get_header_value(name);
  const size_t first = value.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value;
}

// Reads the body the library hands over in pieces into a copy of the request, as the library
// itself would fill it, within max_bytes of content. Returns false when the request is already
// answered: 413 past the limit, the library's status (400, 413) when the body was bad.
bool read_within(const httplib::Request& request, httplib::Response& response,
                 const httplib::ContentReader& read, size_t max_bytes, httplib::Request& copy) {
  body_budget budget{max_bytes};
  bool well_formed = true;
  if (request.is_multipart_form_data()) {
    std::string dropped;  // content of parts past the limit, never filled
    std::string* content = &dropped;
    size_t parts = 0;
    well_formed = read(
        [&](const httplib::MultipartFormData& part) {
          // The library's own cap on the number of parts.
          if (parts++ == CPPHTTPLIB_MULTIPART_FORM_DATA_FILE_MAX_COUNT) return false;
          content = budget.over ? &dropped : &copy.files.emplace(part.name, part)->second.content;
          return true;
        },
        [&](const char* data, size_t size) {
          budget.take(*content, data, size);
          if (budget.over) copy.files.clear();
          return true;
        });
  } else {
    well_formed = read([&](const char* data, size_t size) {
      budget.take(copy.body, data, size);
      if (budget.over) std::string().swap(copy.body);
      return true;
    });
  }
  if (budget.over) {
    response.status = 413;
    return false;
  }
  if (!well_formed) {
    if (response.status < 400) response.status = 400;
    return false;
  }
  // As the library does for a form sent without multipart.
  if (request.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) ==
      0) {
    if (copy.body.size() > CPPHTTPLIB_FORM_URL_ENCODED_PAYLOAD_MAX_LENGTH) {
      response.status = 413;
      return false;
    }
    httplib::detail::parse_query_text(copy.body, copy.params);
  }
  return true;
}

}  // namespace

size_t upload_limit_bytes(int32_t max_upload_mb) {
  return max_upload_mb > 0 ? static_cast<size_t>(max_upload_mb) << 20 : 0;
}

httplib::Server::HandlerResponse screen_request_body(const httplib::Request& request,
                                                     httplib::Response& response) {
  if (request.method == "PRI") {
    response.status = 400;
    return httplib::Server::HandlerResponse::Handled;
  }
  const std::string encoding = normalised_header(request, "Content-Encoding");
  if (encoding.empty() || encoding == "identity") {
    return httplib::Server::HandlerResponse::Unhandled;
  }
  response.status = 415;
  answer_error(response, "compressed request bodies are not accepted");
  return httplib::Server::HandlerResponse::Handled;
}

void post_within_limit(httplib::Server& http, const std::string& pattern, size_t max_bytes,
                       httplib::Server::Handler handler) {
  if (max_bytes == 0) {
    http.Post(pattern, std::move(handler));
    return;
  }
  http.Post(pattern, [max_bytes, handler = std::move(handler)](
                         const httplib::Request& request, httplib::Response& response,
                         const httplib::ContentReader& read) {
    httplib::Request copy = request;
    if (read_within(request, response, read, max_bytes, copy)) handler(copy, response);
  });
}

void limit_other_bodies(httplib::Server& http, size_t max_bytes) {
  if (max_bytes == 0) return;
  http.set_payload_max_length(max_bytes);
  // No route takes these: the body is read only to keep the connection in step, and every
  // byte of it is dropped at once.
  const auto drop = [](const httplib::Request& request, httplib::Response& response,
                       const httplib::ContentReader& read) {
    const auto ignore = [](const char*, size_t) { return true; };
    const bool well_formed =
        request.is_multipart_form_data()
            ? read([](const httplib::MultipartFormData&) { return true; }, ignore)
            : read(ignore);
    if (!well_formed) {
      if (response.status < 400) response.status = 400;
    } else {
      response.status = 404;  // the library's answer for a path without a route
    }
  };
  http.Post(".*", drop);
  http.Put(".*", drop);
  http.Patch(".*", drop);
  http.Delete(".*", drop);
}
