// One HTTP request through libcurl, for the fetcher alone (not part of the library's
// interface): a HEAD for a file's metadata, or a GET whose body goes to a callback.
#ifndef VELMORA_HUB_HTTP_TRANSFER_H_
#define VELMORA_HUB_HTTP_TRANSFER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct http_request {
  std::string url;
  bool head = false;                 // HEAD: no body
  bool follow_redirects = false;     // follow Location answers (any host), at most 20
  std::vector<std::string> headers;  // "Name: value" lines added to curl's own
  long connect_timeout_s = 10;       // to make the connection
  long stall_timeout_s = 10;         // with no byte received for this long, the transfer ends
  uint64_t range_start = 0;          // > 0: sends "Range: bytes=<range_start>-"
  // Called with the final answer's head before its first body byte, on the calling thread;
  // returning false ends the transfer (http_answer::stopped).
  std::function<bool(const struct http_answer&)> on_head;
  // Called with each piece of the final answer's body; returning false ends the transfer.
  std::function<bool(const char* data, size_t size)> on_body;
};

struct http_answer {
  long status = 0;  // the final answer's status; 0 when none came
  // The final answer's headers, names in lowercase; a repeated header keeps its last value.
  std::map<std::string, std::string> headers;
  std::string url;              // the address that gave the final answer (after followed redirects)
  bool complete = false;        // the whole answer came (curl reported no error)
  bool stopped = false;         // a callback ended the transfer
  std::string transport_error;  // when not complete and not stopped: curl's reason
};

// Makes the request and waits for its end; fills *answer. Returns answer->complete.
// Safe on several threads at once: each call has its own curl handle.
bool http_perform(const http_request& request, http_answer* answer);

// The header's value, or the empty text; name in lowercase.
std::string header_value(const http_answer& answer, const std::string& name);

// location resolved against base as a browser resolves a link (so "/a/b" keeps base's host);
// empty when either cannot be parsed.
std::string resolve_url(const std::string& base, const std::string& location);

// "scheme://host:port" of url with the scheme's default port made explicit, host in lowercase;
// empty when url cannot be parsed.
std::string url_origin(const std::string& url);

// text quoted for a URL path: unreserved characters kept, and '/' too when keep_slash.
std::string url_quote(const std::string& text, bool keep_slash);

#endif  // VELMORA_HUB_HTTP_TRANSFER_H_
