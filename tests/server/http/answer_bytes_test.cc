// An answer's head and chunks byte for byte as they go on the wire: the server's default header
// fields and the answer's own, their order, the body's framing and the connection's fate.
#include "server/http/answer_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::vector<header_field> kDefaults = {
    {"Server", "velmora"},
    {"Access-Control-Allow-Origin", "*"},
};

http_answer answer_of(int status, std::vector<header_field> headers,
                      const std::string& content_type = "") {
  http_answer answer;
  answer.status = status;
  answer.headers = std::move(headers);
  answer.content_type = content_type;
  return answer;
}

TEST(AnswerBytes, TheHeadHoldsTheDefaultsTheAnswersOwnFieldsAndTheFraming) {
  const struct {
    const char* name;
    http_answer answer;
    answer_framing framing;
    std::string head;
  } cases[] = {
      {"a body kept alive",
       answer_of(200, {}, "application/json"),
       {true, false, 15},
       "HTTP/1.1 200 OK\r\n"
       "Access-Control-Allow-Origin: *\r\n"
       "Content-Length: 15\r\n"
       "Content-Type: application/json\r\n"
       "Keep-Alive: timeout=5, max=5\r\n"
       "Server: velmora\r\n"
       "\r\n"},
      {"the last answer of its connection",
       answer_of(404, {}, "text/plain"),
       {false, false, 0},
       "HTTP/1.1 404 Not Found\r\n"
       "Access-Control-Allow-Origin: *\r\n"
       "Connection: close\r\n"
       "Content-Length: 0\r\n"
       "Content-Type: text/plain\r\n"
       "Server: velmora\r\n"
       "\r\n"},
      {"a stream",
       answer_of(200, {}, "text/event-stream"),
       {true, true, 99},
       "HTTP/1.1 200 OK\r\n"
       "Access-Control-Allow-Origin: *\r\n"
       "Content-Type: text/event-stream\r\n"
       "Keep-Alive: timeout=5, max=5\r\n"
       "Server: velmora\r\n"
       "Transfer-Encoding: chunked\r\n"
       "\r\n"},
      // The answer's own fields win over a default of the same name, in any case, and keep
      // their own spelling; all are sorted by name without regard to case.
      {"own fields",
       answer_of(503, {{"server", "other"}, {"Retry-After", "10"}, {"x-b", "2"}, {"X-A", "1"}},
                 "application/json"),
       {true, false, 2},
       "HTTP/1.1 503 Service Unavailable\r\n"
       "Access-Control-Allow-Origin: *\r\n"
       "Content-Length: 2\r\n"
       "Content-Type: application/json\r\n"
       "Keep-Alive: timeout=5, max=5\r\n"
       "Retry-After: 10\r\n"
       "server: other\r\n"
       "X-A: 1\r\n"
       "x-b: 2\r\n"
       "\r\n"},
      {"an own Content-Type over the record's, and an own Connection",
       answer_of(401, {{"content-type", "text/html"}, {"Connection", "close"}}, "application/json"),
       {false, false, 4},
       "HTTP/1.1 401 Unauthorized\r\n"
       "Access-Control-Allow-Origin: *\r\n"
       "Connection: close\r\n"
       "Content-Length: 4\r\n"
       "content-type: text/html\r\n"
       "Server: velmora\r\n"
       "\r\n"},
      {"no content type, and a status without a known reason",
       answer_of(299, {}),
       {true, false, 0},
       "HTTP/1.1 299 Unknown\r\n"
       "Access-Control-Allow-Origin: *\r\n"
       "Content-Length: 0\r\n"
       "Keep-Alive: timeout=5, max=5\r\n"
       "Server: velmora\r\n"
       "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer_head(c.answer, kDefaults, c.framing), c.head);
  }
  // Without defaults the answer's own fields and the framing are all.
  EXPECT_EQ(answer_head(answer_of(206, {{"Content-Range", "bytes 0-1/2"}}), {}, {false, false, 2}),
            "HTTP/1.1 206 Partial Content\r\nConnection: close\r\nContent-Length: 2\r\n"
            "Content-Range: bytes 0-1/2\r\n\r\n");
}

TEST(AnswerBytes, ChunksCarryTheirSizeInHexAndAnEmptyPieceEndsTheBody) {
  const struct {
    std::string piece;
    std::string bytes;
  } cases[] = {
      {"", "0\r\n\r\n"},
      {"a", "1\r\na\r\n"},
      {"data: x\n\n", "9\r\ndata: x\n\n\r\n"},
      {std::string(26, 'z'), "1a\r\n" + std::string(26, 'z') + "\r\n"},
      {std::string(4096, 'k'), "1000\r\n" + std::string(4096, 'k') + "\r\n"},
      {std::string("\0\r\n", 3), std::string("3\r\n\0\r\n\r\n", 8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_bytes(c.piece), c.bytes) << c.piece.size() << " bytes";
  }
}

TEST(AnswerBytes, StatusReasons) {
  const struct {
    int status;
    const char* reason;
  } cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {206, "Partial Content"},
      {400, "Bad Request"},
      {408, "Request Timeout"},
      {413, "Payload Too Large"},
      {416, "Range Not Satisfiable"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
      {0, "Unknown"},
      {999, "Unknown"},
  };
  for (const auto& c : cases) EXPECT_STREQ(status_reason(c.status), c.reason) << c.status;
}

}  // namespace
