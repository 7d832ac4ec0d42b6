// The request log: one line on standard error per request once it is over, for an operator
// to follow what the server does and how fast. Standard output is the transcripts' (a run's last
// segment ends without a line end), so the log keeps to the other stream.
#ifndef VELMORA_SERVER_REQUEST_LOG_H_
#define VELMORA_SERVER_REQUEST_LOG_H_

#include <chrono>
#include <string>

#include "server/http/listener.h"

// What the logs and the metrics call a request's route: its label (route_names.h), "static" for
// a file of the public folder, "other" for what no route serves. Valid as long as request.
const char* route_label(const http_request& request);

// The line, without its line end:
//   2026-12-21T22:58:01.123Z id=4f9c2a1e0b7d3c55 client=127.0.0.1 POST /inference status=200
//   bytes=1234 time=2.345s audio=3.000s rtf=0.782
// (one line; audio and rtf, time over audio, only for requests that transcribed audio). The
// path is the decoded one, its control characters and blanks escaped; the query is left out,
// as it may carry what does not belong in a log.
std::string request_log_line(const http_request& request, const answered_request& answered,
                             std::chrono::system_clock::time_point at);

// Prints the line of a request that is over on standard error (unbuffered).
void log_request(const http_request& request, const answered_request& answered);

#endif  // VELMORA_SERVER_REQUEST_LOG_H_
