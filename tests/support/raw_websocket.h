// A WebSocket client over a plain loopback socket, frame by frame: what a hostile client does
// that no client library lets it (invalid UTF-8 sent as text, floods of empty messages, never
// reading what it is answered), and a strict reading of what comes back.
#ifndef VELMORA_TESTS_SUPPORT_RAW_WEBSOCKET_H_
#define VELMORA_TESTS_SUPPORT_RAW_WEBSOCKET_H_

#include <cstddef>
#include <cstdint>
#include <string>

// Frame opcodes (RFC 6455, section 5.2).
constexpr uint8_t ws_text = 0x1;
constexpr uint8_t ws_binary = 0x2;
constexpr uint8_t ws_close = 0x8;
constexpr uint8_t ws_ping = 0x9;
constexpr uint8_t ws_pong = 0xa;

struct raw_websocket {
  int fd = -1;          // the connection; -1 when the upgrade failed
  int status = 0;       // of the answer to the upgrade: 101, or the refusal's
  std::string head;     // that answer's head
  std::string pending;  // bytes received and not yet read as frames
};

// Connects to 127.0.0.1:port and asks for an upgrade of path. fd is -1 when the connection or
// the upgrade failed (status and head say how the server answered).
raw_websocket open_raw_websocket(int port, const std::string& path);

void close_raw_websocket(raw_websocket& ws);

// A whole client frame: masked, as a client's must be, with the payload as given.
std::string client_frame(uint8_t opcode, const std::string& payload);

// A frame as the server sent it.
struct server_frame {
  uint8_t opcode = 0;
  std::string payload;
};

// Reads the next frame within limit_s seconds; false when none came whole (the connection
// closed, or the time was up).
bool read_server_frame(raw_websocket& ws, server_frame& frame, int limit_s);

// How a session ended, as the client saw it.
struct session_end {
  bool closed = false;     // a close frame came
  int code = 0;            // its status (1005 when it named none)
  std::string reason;      // and its reason
  size_t data_frames = 0;  // text and binary frames read before it
  size_t data_bytes = 0;   // their payloads' bytes
};

// Reads frames until the server's close (answered with a close of the client's own, as RFC
// 6455 asks), the connection's end, or limit_s seconds; pings are answered.
session_end read_until_close(raw_websocket& ws, int limit_s);

// Sends frames as fast as the server takes them, count_frames copies of frame at the most, for
// at most limit_s seconds; stops early once the server has taken nothing for stall_s seconds
// (it no longer reads) or the connection ended. Returns the number of whole frames sent.
size_t send_frames(raw_websocket& ws, const std::string& frame, size_t count_frames, int limit_s,
                   int stall_s);

#endif  // VELMORA_TESTS_SUPPORT_RAW_WEBSOCKET_H_
