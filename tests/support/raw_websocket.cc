#include "tests/support/raw_websocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "tests/support/raw_connection.h"

namespace {

using steady = std::chrono::steady_clock;

// Receives what is there within wait_ms into ws.pending; false once the connection has ended.
bool receive_some(raw_websocket& ws, int wait_ms) {
  pollfd waiting{ws.fd, POLLIN, 0};
  if (poll(&waiting, 1, wait_ms) <= 0) return true;
  char buffer[65536];
  const ssize_t n = recv(ws.fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  ws.pending.append(buffer, static_cast<size_t>(n));
  return true;
}

// The frame at the start of bytes, when it is all there: its length, else 0.
size_t whole_frame(const std::string& bytes, server_frame& frame) {
  if (bytes.size() < 2) return 0;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  size_t at = 2;
  uint64_t length = byte(1) & 0x7f;
  if (length == 126) {
    if (bytes.size() < 4) return 0;
    length = (uint64_t{byte(2)} << 8) | byte(3);
    at = 4;
  } else if (length == 127) {
    if (bytes.size() < 10) return 0;
    length = 0;
    for (size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
    at = 10;
  }
  if (bytes.size() < at + length) return 0;
  frame.opcode = byte(0) & 0x0f;
  frame.payload = bytes.substr(at, static_cast<size_t>(length));
  return at + static_cast<size_t>(length);
}

}  // namespace

raw_websocket open_raw_websocket(int port, const std::string& path) {
  raw_websocket ws;
  ws.fd = connect_to(port);
  if (ws.fd < 0) return ws;
  const std::string upgrade =
      "GET " + path +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  const auto start = steady::now();
  size_t end = std::string::npos;
  if (send_bytes(ws.fd, upgrade)) {
    while ((end = ws.pending.find("\r\n\r\n")) == std::string::npos && seconds_since(start) < 60 &&
           receive_some(ws, 1000)) {
    }
  }
  if (end != std::string::npos) {
    ws.head = ws.pending.substr(0, end + 4);
    ws.pending.erase(0, end + 4);
    if (ws.head.compare(0, 9, "HTTP/1.1 ") == 0) ws.status = std::atoi(ws.head.c_str() + 9);
  }
  if (ws.status != 101) close_raw_websocket(ws);
  return ws;
}

void close_raw_websocket(raw_websocket& ws) {
  if (ws.fd >= 0) close(ws.fd);
  ws.fd = -1;
}

std::string client_frame(uint8_t opcode, const std::string& payload) {
  std::string frame(1, static_cast<char>(0x80 | opcode));
  const uint64_t length = payload.size();
  if (length < 126) {
    frame += static_cast<char>(0x80 | length);
  } else if (length < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(length >> 8);
    frame += static_cast<char>(length & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      frame += static_cast<char>((length >> shift) & 0xff);
  }
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); ++i) {
    frame += static_cast<char>(static_cast<unsigned char>(payload[i]) ^ mask[i % 4]);
  }
  return frame;
}

bool read_server_frame(raw_websocket& ws, server_frame& frame, int limit_s) {
  const auto start = steady::now();
  for (;;) {
    const size_t length = whole_frame(ws.pending, frame);
    if (length > 0) {
      ws.pending.erase(0, length);
      return true;
    }
    if (ws.fd < 0 || seconds_since(start) >= limit_s || !receive_some(ws, 200)) return false;
  }
}

session_end read_until_close(raw_websocket& ws, int limit_s) {
  session_end end;
  const auto start = steady::now();
  server_frame frame;
  while (
      seconds_since(start) < limit_s &&
      read_server_frame(ws, frame, std::max(1, limit_s - static_cast<int>(seconds_since(start))))) {
    if (frame.opcode == ws_ping) {
      send_bytes(ws.fd, client_frame(ws_pong, frame.payload));
    } else if (frame.opcode == ws_close) {
      end.closed = true;
      end.code = 1005;
      if (frame.payload.size() >= 2) {
        end.code = (static_cast<unsigned char>(frame.payload[0]) << 8) |
                   static_cast<unsigned char>(frame.payload[1]);
        end.reason = frame.payload.substr(2);
      }
      send_bytes(ws.fd, client_frame(ws_close, frame.payload.substr(0, 2)));
      return end;
    } else if (frame.opcode == ws_text || frame.opcode == ws_binary) {
      ++end.data_frames;
      end.data_bytes += frame.payload.size();
    }
  }
  return end;
}

size_t send_frames(raw_websocket& ws, const std::string& frame, size_t count_frames, int limit_s,
                   int stall_s) {
  if (ws.fd < 0 || frame.empty()) return 0;
  std::string batch;
  while (batch.size() < 64 * 1024) batch += frame;
  const uint64_t total = static_cast<uint64_t>(count_frames) * frame.size();
  uint64_t sent = 0;
  const auto start = steady::now();
  auto last_progress = start;
  // Whole frames only: a frame begun is finished however long the server takes.
  while (
      (sent < total && seconds_since(start) < limit_s && seconds_since(last_progress) < stall_s) ||
      sent % frame.size() != 0) {
    if (sent % frame.size() != 0 && seconds_since(last_progress) >= 60) break;
    pollfd waiting{ws.fd, POLLOUT, 0};
    if (poll(&waiting, 1, 200) <= 0) continue;
    if ((waiting.revents & (POLLERR | POLLHUP)) != 0) break;
    const size_t offset = static_cast<size_t>(sent % batch.size());
    const size_t want = static_cast<size_t>(std::min<uint64_t>(
        batch.size() - offset, sent < total ? total - sent : frame.size() - sent % frame.size()));
    const ssize_t n = send(ws.fd, batch.data() + offset, want, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    sent += static_cast<uint64_t>(n);
    last_progress = steady::now();
  }
  return static_cast<size_t>(sent / frame.size());
}
