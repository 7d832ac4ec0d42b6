#include "tests/support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point start) {
  return std::chrono::duration<double>(steady::now() - start).count();
}

int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_bytes(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool answer_complete(const std::string& raw) {
  const size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  http_exchange parsed;
  parsed.raw = raw;
  parse_http_stream(parsed);
  return parsed.valid && !parsed.answers.empty() &&
         !header_value(parsed.answers.back(), "Content-Length").empty();
}

http_answer read_one_answer(int fd, int limit_s) {
  std::string raw;
  const auto start = steady::now();
  char buffer[65536];
  while (!answer_complete(raw) && seconds_since(start) < limit_s) {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, 1000) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  http_exchange parsed;
  parsed.raw = raw;
  parse_http_stream(parsed);
  return parsed.valid && parsed.answers.size() == 1 ? parsed.answers[0] : http_answer{};
}

http_answer only_answer(const http_exchange& got) {
  return got.valid && got.answers.size() == 1 ? got.answers[0] : http_answer{};
}

std::string with_header(std::string request, const std::string& line) {
  request.insert(request.find("\r\n") + 2, line + "\r\n");
  return request;
}

std::string kept_open(std::string request) {
  const std::string line = "Connection: close\r\n";
  request.erase(request.find(line), line.size());
  return request;
}

double seconds_until_cut(int port, const std::string& head, const std::string& trickle,
                         double gap_s, int limit_s) {
  const int fd = connect_to(port);
  if (fd < 0) return -1;
  const auto start = steady::now();
  send_bytes(fd, head);
  size_t next = 0;
  double cut = -1;
  while (seconds_since(start) < limit_s) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(gap_s * 1000));
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) {
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) break;  // an answer: the server did not wait for the rest
      cut = seconds_since(start);
      break;
    }
    if (next < trickle.size() && !send_bytes(fd, trickle.substr(next++, 1))) {
      cut = seconds_since(start);
      break;
    }
  }
  close(fd);
  return cut;
}
