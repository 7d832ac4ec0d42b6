// The id that follows a request through the logs: the client's own when it sends a usable
// X-Request-Id (a proxy in front may have set it), else one made here. The answer carries it
// back in its X-Request-Id.
#ifndef VELMORA_SERVER_HTTP_REQUEST_ID_H_
#define VELMORA_SERVER_HTTP_REQUEST_ID_H_

#include <string>

#include "server/http/request.h"

// The longest id taken from a client.
constexpr size_t max_request_id_bytes = 64;

// Whether value may serve as a request id: 1 to max_request_id_bytes printable ASCII
// characters, no blank (it goes into log lines and answer heads as it is).
bool usable_request_id(const std::string& value);

// The request's X-Request-Id when usable, else 16 random hexadecimal digits.
std::string request_id_for(const http_request& request);

#endif  // VELMORA_SERVER_HTTP_REQUEST_ID_H_
