// A request as the handlers see it: the transport's own record, filled by server/http from
// what arrived on the connection, with no type of the HTTP library in it.
#ifndef VELMORA_SERVER_HTTP_REQUEST_H_
#define VELMORA_SERVER_HTTP_REQUEST_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// One header line, its name as the client wrote it.
struct header_field {
  std::string name;
  std::string value;
};

// One part of a multipart form: a file part has a file name, a plain field has none.
struct form_part {
  std::string name;          // the part's "name" parameter
  std::string content;       // its bytes, as sent
  std::string filename;      // the "filename" parameter; empty for a plain field
  std::string content_type;  // the part's own Content-Type; empty when it names none
};

// What the server says of one of its routes, beside its handler, for the checks on a request's
// head and for the logs: the transport applies it and names no route itself. A request carries
// the policy of the route the route table matched for it (the default one when none did), so
// that nothing matches its path again.
struct route_policy {
  // The route's name in the request log and the metrics; empty for what no route serves.
  std::string label;
  // The key may come as a WebSocket subprotocol "bearer.<key>" (subprotocol_key), as a browser
  // cannot set a header on an upgrade: for a WebSocket route only. Elsewhere such a request
  // needs the key as a header, as every other request does.
  bool key_by_subprotocol = false;
  // GET and HEAD are served without the access key (what a browser asks for before it has one,
  // or a supervisor); every other method of the route needs it when one is set.
  bool open_reads = false;
  // For a route whose POST changes the server, what it does as its refusals name it ("model
  // reload"); empty for any other. Such a POST is served only when it is addressed to one of the
  // server's own names (its Host) and comes from no page of another origin, as a page elsewhere
  // must not change the server through a visitor's browser (DNS rebinding, cross-site forms).
  std::string same_site_post;
};

// Whether the client of a request is still there. The transport sets gone once the connection
// has closed or failed while its request waits or runs, and when a drain ends it; a handler
// that runs long polls it (the engine's abort callback) and stops.
struct client_presence {
  std::atomic<bool> gone{false};
  // The drain's end cut the request off (gone is set too): the server stops, the client did not
  // leave.
  std::atomic<bool> cut{false};
};

// What a handler tells the request log and the metrics of its request beyond what the transport
// sees: why it failed though its answer may say 200 (the endpoints' error answers do), and where
// its time went.
struct request_report {
  std::string failure;   // empty: none; else one of the reasons of server/records/request_outcome.h
  double audio_s = 0;    // seconds of audio the request transcribed
  double wait_s = -1;    // waited for the engine, its turn and the pauses for others; < 0: never
  double decode_s = -1;  // the engine decoded it, those pauses left out; < 0: it never ran
};

// The report as it is being written: on the handler's threads while it runs (a stream's or a
// session's too), read by the transport once the request is over.
struct request_account {
  std::mutex lock;  // guards report
  request_report report;
};

struct http_request {
  std::string method;  // as sent, such as "GET"
  std::string target;  // the request target as sent: path and query
  std::string path;    // the target's path, percent-decoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded query parameters, in order
  std::vector<header_field> headers;                       // in the order sent
  std::string body;  // the body as sent (transfer coding removed); empty for a multipart form
  std::vector<form_part> parts;  // the parts of a multipart form, in the order sent
  std::string remote_addr;       // the client's address, numeric
  int remote_port = 0;
  route_policy route;        // of what the route table matched
  bool public_file = false;  // a file of the public folder serves it
  std::string request_id;    // see request_id.h
  std::shared_ptr<client_presence> client = std::make_shared<client_presence>();
  std::shared_ptr<request_account> account = std::make_shared<request_account>();
};

// Fills path (percent-decoded) and query (names and values percent-decoded, "+" a blank) from
// target.
void split_target(http_request& request);

// A target in absolute form, as a client speaking to a proxy sends it (RFC 9112, section 3.2.2):
// "http://host:8080/health?x" (the scheme http or https, in any case) is the authority
// "host:8080" and the origin form "/health?x" ("/" when the path is empty, "/?x" with only a
// query). False for a target of any other form. The authority is as written: it may be empty
// or hold what no authority may (its caller refuses that).
bool split_absolute_form(const std::string& target, std::string& authority,
                         std::string& origin_form);

// Whether two header names are the same, compared without regard to case.
bool same_header_name(const std::string& a, const std::string& b);

// Header lookups compare names without regard to case. header_value is the index-th value of
// that name (0 = the first), or "" when there are fewer.
bool has_header(const http_request& request, const std::string& name);
std::string header_value(const http_request& request, const std::string& name, size_t index = 0);
size_t header_value_count(const http_request& request, const std::string& name);

// The first form part of that name (a file part or a plain field), or null when the form has
// none. The pointer is valid as long as request.
const form_part* find_form_part(const http_request& request, const std::string& name);

// Whether the request's client has gone (see client_presence).
inline bool client_gone(const http_request& request) {
  return request.client != nullptr && request.client->gone.load();
}

// What the request's handler has reported so far.
request_report reported(const http_request& request);

// The failure of a request, for the log and the metrics; the first one reported stays. On the
// account itself for what outlives the handler's call (a streamed answer).
void report_failure(request_account& account, const std::string& reason);
void report_failure(const http_request& request, const std::string& reason);

// The audio it transcribed, and its time waiting for and on the engine.
void report_audio(const http_request& request, double audio_s);
void report_engine_times(request_account& account, double wait_s, double decode_s);
void report_engine_times(const http_request& request, double wait_s, double decode_s);

// Whether a body follows the head: it names a transfer coding or a Content-Length other than 0.
bool request_has_body(const http_request& request);

#endif  // VELMORA_SERVER_HTTP_REQUEST_H_
