// HTTP/1.1 over plain loopback sockets, byte for byte: the load, fault and fuzz runs need
// requests that no client library would send (cut bodies, hang-ups mid-upload, mangled
// headers) and a strict reading of whatever comes back.
#ifndef VELMORA_TESTS_SUPPORT_RAW_HTTP_H_
#define VELMORA_TESTS_SUPPORT_RAW_HTTP_H_

#include <string>
#include <utility>
#include <vector>

// One response read from a connection.
struct http_answer {
  int status = 0;                                            // e.g. 200
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
};

// What came back on one connection.
struct http_exchange {
  bool connected = false;   // the connection was accepted
  bool timed_out = false;   // the server neither finished an answer nor closed in time
  bool sent_whole = false;  // the whole request went out before the server stopped reading
  bool reset = false;       // the server reset the connection
  std::string raw;          // every byte received
  bool valid = false;       // raw is empty (a clean close) or complete well-formed responses
  std::string problem;      // why raw is not valid
  std::vector<http_answer> answers;
};

// Value of the first header with this name, compared without regard to case; empty when absent.
std::string header_value(const http_answer& answer, const std::string& name);

// Parses bytes received on a connection that has ended: zero or more complete responses, each
// a status line, header lines, a blank line and a body of exactly Content-Length bytes (or
// chunked, or up to the close when neither is given). Fills valid, problem and answers.
void parse_http_stream(http_exchange& exchange);

// Sends request to 127.0.0.1:port and reads until the server closes, a first complete answer has
// arrived and the server has announced that it keeps the connection open, or limit_s seconds
// pass. When quiet_s is positive and nothing has come back after that many seconds, the
// client closes its sending side, as a client does that has nothing more to send: a server
// still waiting for the rest of a request then sees its end. Never throws.
http_exchange exchange_request(int port, const std::string& request, int limit_s, int quiet_s = 0);

// One line for a failure message: how the exchange failed, or its one answer's status, type
// and the start of its body.
std::string describe(const http_exchange& got);

// Sends request on count connections at once: all but its last byte on each, then the last
// bytes together, so that the server has count requests in hand at the same moment (and
// every one of its worker threads serves one when count exceeds their number). Returns the
// exchanges in connection order.
std::vector<http_exchange> exchange_together(int port, const std::string& request, int count,
                                             int limit_s);

// How a client abandons an upload.
enum class hang_up { fin, reset };

// Sends the first sent_bytes of request, then closes the connection (an orderly close, or a
// reset that drops unsent data). Returns whether the connection was accepted.
bool abandon_request(int port, const std::string& request, size_t sent_bytes, hang_up how);

// One part of a multipart form.
struct form_part {
  std::string name;
  std::string content;
  std::string filename;      // empty: a plain field without a file name
  std::string content_type;  // empty: no Content-Type line in the part
};

// A plain field, and a file part.
form_part field(const std::string& name, const std::string& value);
form_part file_part(const std::string& content, const std::string& filename,
                    const std::string& content_type);

// A boundary that does not occur in any part's content.
std::string form_boundary(const std::vector<form_part>& parts);

// The multipart/form-data body of parts with this boundary.
std::string multipart_body(const std::vector<form_part>& parts, const std::string& boundary);

// A complete request with "Connection: close" and a correct Content-Length. extra_headers
// are whole lines without their line end.
std::string post_request(const std::string& path, const std::string& content_type,
                         const std::string& body,
                         const std::vector<std::string>& extra_headers = {});

// A multipart POST of parts to path.
std::string form_request(const std::string& path, const std::vector<form_part>& parts);

// A request without a body, such as GET / or OPTIONS /inference.
std::string bodiless_request(const std::string& method, const std::string& path);

#endif  // VELMORA_TESTS_SUPPORT_RAW_HTTP_H_
