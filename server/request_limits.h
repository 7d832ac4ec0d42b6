// What the server refuses to read from a request body: compressed bodies, and bodies past the
// --max-upload-mb limit, which are never held in memory beyond it.
#ifndef VELMORA_SERVER_REQUEST_LIMITS_H_
#define VELMORA_SERVER_REQUEST_LIMITS_H_

#include <httplib.h>

#include <cstddef>
#include <string>

// The limit of --max-upload-mb in bytes; 0 = none.
size_t upload_limit_bytes(int32_t max_upload_mb);

// Pre-routing hook, for bodies the library would read without any limit before a route sees
// them. A request body sent with a Content-Encoding other than "identity" is answered 415
// {"error":"compressed request bodies are not accepted"}: the library would unpack it whole
// (1 MB of gzip became 1 GB). A PRI request (the HTTP/2 preface, which this server does not
// speak) is answered 400, as the library answers it, but without reading its body first.
// Every other request goes on to the routes.
httplib::Server::HandlerResponse screen_request_body(const httplib::Request& request,
                                                     httplib::Response& response);

// Registers handler for POST of pattern. With a limit of 0 the library reads the body as
// always. Otherwise the body is read here, in the library's pieces, into a copy of the request
// (form parts, or the body as it is): past max_bytes of content what follows is read and
// dropped, so the connection stays usable and memory holds no more than the limit, and the
// answer is 413 with an empty body (the error hook gives it its JSON reason). A body that is
// not well formed answers 400, as the library would. A Content-Length above the limit is
// answered 413 by the library itself, also without keeping the body.
void post_within_limit(httplib::Server& http, const std::string& pattern, size_t max_bytes,
                       httplib::Server::Handler handler);

// With a limit, the library refuses a Content-Length above it (413, after reading and dropping
// the body), and every request body that no route of post_within_limit takes (POST, PUT,
// PATCH and DELETE of other paths) is read and dropped as it comes, never kept, and answered
// with the library's 404 for an unknown route (400 when it is not well formed). Called after the last route is registered: routes of
// those methods registered later would not be reached. A limit of 0 does nothing.
void limit_other_bodies(httplib::Server& http, size_t max_bytes);

#endif  // VELMORA_SERVER_REQUEST_LIMITS_H_
