/*
 * Turns an http_answer into the bytes of an HTTP/1.1 response, without doing any I/O itself.
 * answer_head merges the header sources into one list, sorts it and puts the status line in front;
 * chunk_bytes frames the pieces of a body that answer_head announced as chunked.
 */
#include "server/http/answer_bytes.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

const char* status_reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

std::string answer_head(const http_answer& answer, const std::vector<header_field>& defaults,
                        const answer_framing& framing) {
  // A copy, so the answer stays as the handler left it. The answer's own fields go in first, and
  // present looks at the list as it grows, which is how they win over a default or content_type.
  std::vector<header_field> fields = answer.headers;
  const auto present = [&fields](const std::string& name) {
    return std::any_of(fields.begin(), fields.end(),
                       [&](const header_field& f) { return same_header_name(f.name, name); });
  };
  for (const header_field& d : defaults) {
    if (!present(d.name)) fields.push_back(d);
  }
  if (!answer.content_type.empty() && !present("Content-Type")) {
    fields.push_back({"Content-Type", answer.content_type});
  }
  if (framing.chunked) {
    fields.push_back({"Transfer-Encoding", "chunked"});
  } else {
    fields.push_back({"Content-Length", std::to_string(framing.content_length)});
  }
  if (!framing.keep_alive) {
    if (!present("Connection")) fields.push_back({"Connection", "close"});
  } else {
    fields.push_back({"Keep-Alive", "timeout=5, max=5"});
  }
  // Stable, so fields that share a name, such as two Set-Cookie, keep the order they were added
  // in.
  std::stable_sort(fields.begin(), fields.end(), [](const header_field& a, const header_field& b) {
    return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
  });
  std::string head =
      "HTTP/1.1 " + std::to_string(answer.status) + " " + status_reason(answer.status) + "\r\n";
  for (const header_field& f : fields) head += f.name + ": " + f.value + "\r\n";
  head += "\r\n";
  return head;
}

// The size is in hexadecimal: a piece of 26 bytes goes out as "1a", CRLF, the piece, CRLF. An
// empty piece ends the body, so a caller with nothing to send yet must not call this.
std::string chunk_bytes(const std::string& piece) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return piece.empty() ? std::string("0\r\n\r\n") : size + piece + "\r\n";
}
