#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

int connect_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c);
}

enum class parse_state { complete, incomplete, invalid };

// Reads one response starting at offset. at_end tells whether the connection has ended, which
// completes a body that runs to the close.
parse_state parse_one(const std::string& raw, size_t& offset, bool at_end, bool head_request,
                      http_answer& answer, std::string& problem) {
  const size_t header_end = raw.find("\r\n\r\n", offset);
  if (header_end == std::string::npos) {
    if (raw.size() - offset > 65536) {
      problem = "header block without an end";
      return parse_state::invalid;
    }
    if (at_end) problem = "connection ended inside the header block";
    return at_end ? parse_state::invalid : parse_state::incomplete;
  }
  const size_t status_end = raw.find("\r\n", offset);
  const std::string status_line = raw.substr(offset, status_end - offset);
  if (status_line.size() < 12 || status_line.compare(0, 7, "HTTP/1.") != 0 ||
      (status_line[7] != '0' && status_line[7] != '1') || status_line[8] != ' ' ||
      !std::isdigit(static_cast<unsigned char>(status_line[9])) ||
      !std::isdigit(static_cast<unsigned char>(status_line[10])) ||
      !std::isdigit(static_cast<unsigned char>(status_line[11])) ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    problem = "bad status line '" + status_line + "'";
    return parse_state::invalid;
  }
  answer = http_answer{};
  answer.status = std::stoi(status_line.substr(9, 3));
  size_t line_start = status_end + 2;
  while (line_start < header_end + 2) {
    const size_t line_end = raw.find("\r\n", line_start);
    const std::string line = raw.substr(line_start, line_end - line_start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      problem = "bad header line '" + line + "'";
      return parse_state::invalid;
    }
    for (size_t i = 0; i < colon; ++i) {
      if (!is_token_char(line[i])) {
        problem = "bad header name in '" + line + "'";
        return parse_state::invalid;
      }
    }
    size_t value_start = colon + 1;
    while (value_start < line.size() && (line[value_start] == ' ' || line[value_start] == '\t')) {
      ++value_start;
    }
    answer.headers.emplace_back(line.substr(0, colon), line.substr(value_start));
    line_start = line_end + 2;
  }
  size_t position = header_end + 4;
  // An answer to HEAD has no body, but a request that the server could not read whole may get
  // the body of its error answer whatever its first word was: what follows the header block
  // tells which.
  const bool head_without_body =
      head_request && (position == raw.size() || raw.compare(position, 5, "HTTP/") == 0);
  const bool no_body =
      head_without_body || answer.status / 100 == 1 || answer.status == 204 || answer.status == 304;
  const std::string length_text = header_value(answer, "Content-Length");
  const std::string encoding = lower(header_value(answer, "Transfer-Encoding"));
  if (no_body) {
    // nothing follows the header block
  } else if (encoding == "chunked") {
    while (true) {
      const size_t size_end = raw.find("\r\n", position);
      if (size_end == std::string::npos) {
        if (at_end) problem = "connection ended inside a chunk size";
        return at_end ? parse_state::invalid : parse_state::incomplete;
      }
      const std::string size_text = raw.substr(position, size_end - position);
      if (size_text.empty() || size_text.size() > 8 ||
          size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        problem = "bad chunk size '" + size_text + "'";
        return parse_state::invalid;
      }
      const size_t chunk = std::stoul(size_text, nullptr, 16);
      position = size_end + 2;
      if (raw.size() < position + chunk + 2) {
        if (at_end) problem = "connection ended inside a chunk";
        return at_end ? parse_state::invalid : parse_state::incomplete;
      }
      answer.body.append(raw, position, chunk);
      position += chunk;
      if (raw.compare(position, 2, "\r\n") != 0) {
        problem = "chunk without its line end";
        return parse_state::invalid;
      }
      position += 2;
      if (chunk == 0) break;
    }
  } else if (!length_text.empty()) {
    if (length_text.size() > 12 ||
        length_text.find_first_not_of("0123456789") != std::string::npos) {
      problem = "bad Content-Length '" + length_text + "'";
      return parse_state::invalid;
    }
    const size_t length = std::stoul(length_text);
    if (raw.size() < position + length) {
      if (at_end) problem = "connection ended inside a body of " + length_text + " bytes";
      return at_end ? parse_state::invalid : parse_state::incomplete;
    }
    answer.body = raw.substr(position, length);
    position += length;
  } else {
    if (!at_end) return parse_state::incomplete;
    answer.body = raw.substr(position);
    position = raw.size();
  }
  offset = position;
  return parse_state::complete;
}

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

std::string header_value(const http_answer& answer, const std::string& name) {
  const std::string wanted = lower(name);
  for (const auto& header : answer.headers) {
    if (lower(header.first) == wanted) return header.second;
  }
  return "";
}

namespace {

void parse_stream(http_exchange& exchange, bool head_request) {
  exchange.answers.clear();
  exchange.problem.clear();
  size_t offset = 0;
  while (offset < exchange.raw.size()) {
    http_answer answer;
    const parse_state state =
        parse_one(exchange.raw, offset, true, head_request, answer, exchange.problem);
    if (state != parse_state::complete) {
      exchange.valid = false;
      return;
    }
    exchange.answers.push_back(answer);
  }
  exchange.valid = true;
}

// Whether raw already holds a final answer after which the server keeps the connection open,
// so that waiting for its close would only wait out its keep-alive time.
bool answered_and_kept_open(const std::string& raw, bool head_request) {
  size_t offset = 0;
  while (offset < raw.size()) {
    http_answer answer;
    std::string problem;
    if (parse_one(raw, offset, false, head_request, answer, problem) != parse_state::complete) {
      return false;
    }
    if (answer.status / 100 != 1) {
      return offset == raw.size() && lower(header_value(answer, "Connection")) != "close";
    }
  }
  return false;
}

}  // namespace

void parse_http_stream(http_exchange& exchange) { parse_stream(exchange, false); }

namespace {

// Reads what the server sends on fd until it closes, has answered and keeps the connection
// open, or the deadline passes; then closes fd and parses.
void finish_exchange(int fd, http_exchange& exchange, bool head_request,
                     clock_type::time_point deadline, int quiet_s) {
  auto quiet_until = clock_type::now() + std::chrono::seconds(quiet_s);
  bool sending = true;
  char buffer[65536];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) {
      exchange.timed_out = true;
      break;
    }
    auto wait = left;
    if (sending && quiet_s > 0) {
      const auto quiet_left =
          std::chrono::duration_cast<std::chrono::milliseconds>(quiet_until - clock_type::now());
      if (quiet_left.count() <= 0) {
        shutdown(fd, SHUT_WR);
        sending = false;
        continue;
      }
      wait = std::min(wait, quiet_left);
    }
    pollfd waiting{fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) exchange.reset = errno == ECONNRESET;
    if (n <= 0) break;
    exchange.raw.append(buffer, static_cast<size_t>(n));
    quiet_until = clock_type::now() + std::chrono::seconds(quiet_s);
    if (answered_and_kept_open(exchange.raw, head_request)) break;
  }
  close(fd);
  if (exchange.timed_out) {
    exchange.valid = false;
    exchange.problem = "no complete answer and no close in time";
    return;
  }
  parse_stream(exchange, head_request);
}

}  // namespace

http_exchange exchange_request(int port, const std::string& request, int limit_s, int quiet_s) {
  http_exchange exchange;
  const int fd = connect_loopback(port);
  if (fd < 0) return exchange;
  exchange.connected = true;
  const auto deadline = clock_type::now() + std::chrono::seconds(limit_s);
  // The server may answer (and close) before it has read everything, so a failed send is
  // not an error in itself: what it sent back decides.
  exchange.sent_whole = send_all(fd, request.data(), request.size());
  finish_exchange(fd, exchange, starts_with(request, "HEAD "), deadline, quiet_s);
  return exchange;
}

std::vector<http_exchange> exchange_together(int port, const std::string& request, int count,
                                             int limit_s) {
  std::vector<http_exchange> exchanges(count);
  std::vector<int> fds(count, -1);
  if (request.empty()) return exchanges;
  for (int i = 0; i < count; ++i) {
    fds[i] = connect_loopback(port);
    exchanges[i].connected = fds[i] >= 0;
    if (fds[i] >= 0) send_all(fds[i], request.data(), request.size() - 1);
  }
  // Let the server take up every connection before any request is complete.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < count; ++i) {
    if (fds[i] >= 0) exchanges[i].sent_whole = send_all(fds[i], &request.back(), 1);
  }
  const auto deadline = clock_type::now() + std::chrono::seconds(limit_s);
  for (int i = 0; i < count; ++i) {
    if (fds[i] >= 0)
      finish_exchange(fds[i], exchanges[i], starts_with(request, "HEAD "), deadline, 0);
  }
  return exchanges;
}

bool abandon_request(int port, const std::string& request, size_t sent_bytes, hang_up how) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  send_all(fd, request.data(), std::min(sent_bytes, request.size()));
  if (how == hang_up::reset) {
    linger abort_on_close{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  }
  close(fd);
  return true;
}

form_part field(const std::string& name, const std::string& value) {
  form_part part;
  part.name = name;
  part.content = value;
  return part;
}

form_part file_part(const std::string& content, const std::string& filename,
                    const std::string& content_type) {
  form_part part;
  part.name = "file";
  part.content = content;
  part.filename = filename;
  part.content_type = content_type;
  return part;
}

std::string form_boundary(const std::vector<form_part>& parts) {
  for (unsigned n = 0;; ++n) {
    const std::string boundary = "velmora-proof-" + std::to_string(n);
    bool clash = false;
    for (const form_part& part : parts)
      clash = clash || part.content.find(boundary) != std::string::npos;
    if (!clash) return boundary;
  }
}

std::string multipart_body(const std::vector<form_part>& parts, const std::string& boundary) {
  std::string body;
  for (const form_part& part : parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
    if (!part.filename.empty()) body += "; filename=\"" + part.filename + "\"";
    body += "\r\n";
    if (!part.content_type.empty()) body += "Content-Type: " + part.content_type + "\r\n";
    body += "\r\n" + part.content + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

std::string post_request(const std::string& path, const std::string& content_type,
                         const std::string& body, const std::vector<std::string>& extra_headers) {
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!content_type.empty()) request += "Content-Type: " + content_type + "\r\n";
  for (const std::string& line : extra_headers) request += line + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return request + body;
}

std::string form_request(const std::string& path, const std::vector<form_part>& parts) {
  const std::string boundary = form_boundary(parts);
  return post_request(path, "multipart/form-data; boundary=" + boundary,
                      multipart_body(parts, boundary));
}

std::string bodiless_request(const std::string& method, const std::string& path) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

std::string describe(const http_exchange& got) {
  if (!got.connected) return "connection refused";
  if (!got.valid) return "invalid HTTP (" + got.problem + "): " + got.raw.substr(0, 300);
  if (got.answers.size() != 1) return std::to_string(got.answers.size()) + " answers";
  const http_answer& a = got.answers[0];
  return std::to_string(a.status) + " " + header_value(a, "Content-Type") + " " +
         a.body.substr(0, 300);
}
