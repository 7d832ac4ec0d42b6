/*
 * Offers two ways to reach the server: an httplib client for ordinary requests and multipart
 * forms, and a bare socket for bytes that an HTTP library would not send as given. The bare
 * exchange collects the answer piece by piece and asks answer_complete after each piece whether to
 * stop.
 */
#include "tests/support/http_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Whether the head and as many body bytes as its Content-Length names have arrived; the server
// may keep the connection open after answering.
bool answer_complete(const std::string& answer) {
  const size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  const std::string head = answer.substr(0, head_end);
  const std::string field = "\r\nContent-Length: ";
  const size_t at = head.find(field);
  // Without this exact spelling of the field the answer never counts as complete, and raw_exchange
  // reads on until the server closes or falls silent.
  if (at == std::string::npos) return false;
  const size_t length = std::stoul(head.substr(at + field.size()));
  // The 4 is the blank line's "\r\n\r\n": with head_end 100 and a length of 20, the answer is
  // complete at 124 bytes.
  return answer.size() >= head_end + 4 + length;
}

}  // namespace

std::unique_ptr<httplib::Client> client_for(const server_process& server) {
  auto client = std::make_unique<httplib::Client>(server.host, server.port);
  client->set_connection_timeout(30, 0);
  client->set_read_timeout(600, 0);
  client->set_write_timeout(600, 0);
  return client;
}

httplib::MultipartFormData file_part(const std::string& content, const std::string& filename) {
  return {"file", content, filename, "audio/wav"};
}

httplib::MultipartFormData form_field(const std::string& name, const std::string& value) {
  // The empty file name and content type make this a plain field and not a file upload.
  return {name, value, "", ""};
}

httplib::Result post_form(const server_process& server, const std::string& path,
                          const httplib::MultipartFormDataItems& items) {
  return client_for(server)->Post(path.c_str(), items);
}

std::string raw_exchange(const server_process& server, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  std::string answer;
  // MSG_NOSIGNAL turns a connection closed by the server into an error instead of a SIGPIPE that
  // would end the test program. A failed connect or a short send leaves the answer empty.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    // The 5 seconds apply to each recv, not to the whole exchange; when they run out, recv returns
    // -1 and what has arrived so far is returned.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      answer.append(buffer, n);
      if (answer_complete(answer)) break;
    }
  }
  close(fd);
  return answer;
}
