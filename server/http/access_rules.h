// Who may ask what: the access key that --api-key-file sets, and the refusal of a POST to a
// route that changes the server (route_policy::same_site_post) that a page of another origin
// sends through a visitor's browser. Both are decided on the request's head, before its body is
// read, by the policy of the route it is for.
#ifndef VELMORA_SERVER_ACCESS_RULES_H_
#define VELMORA_SERVER_ACCESS_RULES_H_

#include <string>
#include <vector>

#include "server/http/answer.h"
#include "server/http/request.h"

// What the checks need to know of the server's settings.
struct access_policy {
  std::string api_key;  // what "Authorization: Bearer" must carry; empty = no key asked for
  // The names a same-site POST may come addressed to (see host_is_ours); empty listen_host
  // accepts every name.
  std::string listen_host;                 // the address the server listens on
  std::vector<std::string> allowed_hosts;  // --allowed-host
};

// Whether host, a Host header's value such as "127.0.0.1:8080", names this server, so that a
// page on a name that an attacker points at the server (DNS rebinding) cannot change it:
// the address it listens on; for a loopback address, "localhost" and any loopback address; for
// the any-address (0.0.0.0, ::), "localhost" and any address written as such; or one of
// allowed_hosts. Names compare without regard to case, the port is not compared.
bool host_is_ours(const std::string& host, const access_policy& policy);

// The first line of the file at path, without its line end and the blanks (spaces, tabs) at
// either end, in key: a sent key is read the same way. False, with the reason, when the file
// cannot be read or its first line holds nothing but blanks.
bool read_api_key(const std::string& path, std::string& key, std::string& reason);

// Whether given equals expected, in a time that depends on the length of expected only, so that
// the answer time does not tell how much of a guess was right.
bool keys_match(const std::string& expected, const std::string& given);

// The credentials of an "Authorization: Bearer <token>" header (the scheme in any case); empty
// when the request has no such header.
std::string bearer_token(const http_request& request);

// The key a browser's WebSocket upgrade carries: a browser cannot set headers on one, so it
// offers the key as the subprotocol "bearer.<key>" (beside the route's own subprotocol, which
// the server answers with, so the key is never sent back). Empty when the request is no
// WebSocket upgrade or offers no such subprotocol.
std::string subprotocol_key(const http_request& request);

// The subprotocols a WebSocket upgrade offers, in order.
std::vector<std::string> offered_subprotocols(const http_request& request);

// Whether a request needs the key when one is set: all but preflights (OPTIONS), and GET or
// HEAD of a route whose policy has open_reads.
bool needs_api_key(const http_request& request);

// Whether origin, an Origin header's value such as "http://127.0.0.1:8080", names the origin
// of a plain-HTTP server reached as host, a Host header's value such as "127.0.0.1:8080".
// Scheme and host compare without regard to case; a missing port is the scheme's default.
bool same_origin(const std::string& origin, const std::string& host);

// The checks on the head of a request, before any of its body is read: a missing or wrong key
// (when policy.api_key is set; as a header, or for a route whose policy has
// key_by_subprotocol, as a subprotocol) is refused with 401 and "WWW-Authenticate: Bearer", a POST
// of a same_site_post route whose Origin header names another origin, or whose Host is not ours,
// with 403, each
// with a JSON reason and a line
// on standard error that names the request but never a key. Returns true when it refused; the
// transport then sends the answer without reading the body.
bool check_request_head(const http_request& request, http_answer& response,
                        const access_policy& policy);

#endif  // VELMORA_SERVER_ACCESS_RULES_H_
