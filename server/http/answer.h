// An answer as the handlers build it: status, header fields and body, or a stream of events
// that the transport writes as it is produced. Filled by handlers and hooks, written by
// server/http.
#ifndef VELMORA_SERVER_HTTP_ANSWER_H_
#define VELMORA_SERVER_HTTP_ANSWER_H_

#include <functional>
#include <string>
#include <vector>

#include "server/http/request.h"

// Where a streamed answer goes. write hands one piece of the body to the transport, which
// sends it as one chunk; it returns false once the client has gone or the stream has been
// closed (a drain that ended), after which nothing more is sent. It may block while the
// client is slow to take what was sent before.
struct event_sink {
  std::function<bool(const std::string& piece)> write;
};

struct http_answer {
  int status = 200;
  std::vector<header_field> headers;  // besides the server's default ones
  std::string body;
  std::string content_type;  // the Content-Type header; none when empty
  // A streamed answer, when set: the transport sends the head (chunked, content_type) and calls
  // stream on the thread that ran the handler, once the handler has returned; the body ends
  // when stream returns. body is then ignored.
  std::function<void(event_sink& sink)> stream;
};

// The endpoints' error answer: {"error":"<reason>"} as "application/json", with the status the
// answer already has (200 unless the caller set another). Invalid UTF-8 in reason becomes
// U+FFFD.
void answer_error(http_answer& answer, const std::string& reason);

// Sets the body and its content type.
void set_content(http_answer& answer, std::string body, const std::string& content_type);

// Adds a header field, or replaces the value of one of that name (compared without case).
void set_header(http_answer& answer, const std::string& name, const std::string& value);

// The first value of the header field of that name, or "".
std::string answer_header(const http_answer& answer, const std::string& name);
bool answer_has_header(const http_answer& answer, const std::string& name);

#endif  // VELMORA_SERVER_HTTP_ANSWER_H_
