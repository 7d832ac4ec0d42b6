// What the head of a request says about the rest of it.
#ifndef VELMORA_SERVER_REQUEST_HEAD_H_
#define VELMORA_SERVER_REQUEST_HEAD_H_

#include <httplib.h>

// Whether a body follows the head: it names a transfer coding or a Content-Length other than 0,
// as the library decides before it reads one.
inline bool request_has_body(const httplib::Request& request) {
  return request.has_header("Transfer-Encoding") ||
         (request.has_header("Content-Length") &&
          request.get_header_value("Content-Length") != "0");
}

#endif  // VELMORA_SERVER_REQUEST_HEAD_H_
