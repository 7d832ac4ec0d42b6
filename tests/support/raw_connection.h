// Loopback connections that stay open: requests written byte for byte, answers read one at a
// time, and clients that send slowly until the server cuts them.
#ifndef VELMORA_TESTS_SUPPORT_RAW_CONNECTION_H_
#define VELMORA_TESTS_SUPPORT_RAW_CONNECTION_H_

#include <chrono>
#include <string>

#include "tests/support/raw_http.h"

double seconds_since(std::chrono::steady_clock::time_point start);

// A connected socket to 127.0.0.1:port, or -1.
int connect_to(int port);

// Sends all of bytes; false when the connection broke first.
bool send_bytes(int fd, const std::string& bytes);

// Whether raw holds a whole answer with a Content-Length.
bool answer_complete(const std::string& raw);

// Reads one answer from a connection that stays open after it; empty when none came in time.
http_answer read_one_answer(int fd, int limit_s);

// The one answer of an exchange; status 0 when there is not exactly one.
http_answer only_answer(const http_exchange& got);

// The request with another header line after its request line.
std::string with_header(std::string request, const std::string& line);

// The request without its "Connection: close" line: the client keeps the connection.
std::string kept_open(std::string request);

// A client that sends head at once and then trickle one byte every gap_s seconds. Returns the
// seconds from connecting until the server closed the connection, or -1 when it was still open
// after limit_s seconds or answered instead.
double seconds_until_cut(int port, const std::string& head, const std::string& trickle,
                         double gap_s, int limit_s);

#endif  // VELMORA_TESTS_SUPPORT_RAW_CONNECTION_H_
