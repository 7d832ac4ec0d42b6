// The bytes of an answer's head and of a chunk, as they go on the wire.
#ifndef VELMORA_SERVER_HTTP_ANSWER_BYTES_H_
#define VELMORA_SERVER_HTTP_ANSWER_BYTES_H_

#include <cstddef>
#include <string>
#include <vector>

#include "server/http/answer.h"

// How the body after the head is framed.
struct answer_framing {
  bool keep_alive = true;     // "Keep-Alive: timeout=5, max=5", else "Connection: close"
  bool chunked = false;       // "Transfer-Encoding: chunked", else Content-Length
  size_t content_length = 0;  // the body's size when not chunked (also for HEAD, which sends none)
};

// Status line and header fields: the default headers, the answer's own (which win over a
// default of the same name), Content-Type, the framing and the connection's fate, sorted by
// name without regard to case, then the empty line.
std::string answer_head(const http_answer& answer, const std::vector<header_field>& defaults,
                        const answer_framing& framing);

// One chunk of a chunked body; an empty piece is the last chunk.
std::string chunk_bytes(const std::string& piece);

// The reason phrase of a status ("OK", "Not Found"), or "Unknown".
const char* status_reason(int status);

#endif  // VELMORA_SERVER_HTTP_ANSWER_BYTES_H_
