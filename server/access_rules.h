// Who may ask what: the access key that --api-key-file sets, and the refusal of a model reload
// that a page of another origin sends through a visitor's browser. Both are decided on the
// request's head, before its body is read.
#ifndef VELMORA_SERVER_ACCESS_RULES_H_
#define VELMORA_SERVER_ACCESS_RULES_H_

#include <httplib.h>

#include <string>

#include "server/service_state.h"
#include "server/settings.h"

// The first line of the file at path, without its line end, in key. False, with the reason,
// when the file cannot be read or its first line is empty.
bool read_api_key(const std::string& path, std::string& key, std::string& reason);

// Whether given equals expected, in a time that depends on the length of expected only, so that
// the answer time does not tell how much of a guess was right.
bool keys_match(const std::string& expected, const std::string& given);

// The credentials of an "Authorization: Bearer <token>" header (the scheme in any case); empty
// when the request has no such header.
std::string bearer_token(const httplib::Request& request);

// Whether a request needs the key when one is set: all but preflights (OPTIONS), and GET or
// HEAD of the page and of the health route, which a browser or a supervisor asks for without
// one.
bool needs_api_key(const httplib::Request& request, const server_settings& server);

// Whether origin, an Origin header's value such as "http://127.0.0.1:8080", names the origin
// of a plain-HTTP server reached as host, a Host header's value such as "127.0.0.1:8080".
// Scheme and host compare without regard to case; a missing port is the scheme's default.
bool same_origin(const std::string& origin, const std::string& host);

// The checks on the head of a request: a missing or wrong key (when state.api_key is set) is
// refused with 401, a model reload whose Origin header names another origin with 403, each with
// a JSON reason and a line on standard error that names the request but never a key.
//
// A refusal is answered at once, and true returned, when nothing of the request is left to
// read, or when its client waits for leave to send its body (expect_continue); a GET or HEAD
// too, as static files are served before any body is read, and its connection is then closed.
// A client that sends its body straight after the head would meet a closed connection, not the
// answer, so the refusal of such a request waits until the body has arrived: check_request_head
// returns false and leaves it to apply_pending_refusal on the same worker thread.
bool check_request_head(const httplib::Request& request, httplib::Response& response,
                        const service_state& state, bool expect_continue);

// Answers the refusal that check_request_head left for this request on this thread; returns true
// when there was one. Called before an engine route runs, and on every answer before it is
// written, so that no route answers a refused request.
bool apply_pending_refusal(const httplib::Request& request, httplib::Response& response);

#endif  // VELMORA_SERVER_ACCESS_RULES_H_
