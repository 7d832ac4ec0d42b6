/*
 * Makes HTTP requests through libcurl, one fresh handle for each call, and offers small URL
 * helpers. http_perform gives curl two callbacks that share a transfer_state: header lines fill
 * the caller's http_answer, and body pieces go on to the request's own callbacks. The state's
 * stopped flag tells a transfer that a callback ended from one that failed in curl. The public
 * functions that make a curl handle call init_curl_once first, because the global set-up has to
 * come before it.
 */
#include "hub/http_transfer.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

// curl_global_init is not safe against other threads' curl use in every libcurl build: once,
// before the first handle.
void init_curl_once() {
  // Threads that arrive together wait here until the one running the lambda is done, so none goes
  // on with curl half set up.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lives on http_perform's stack for one transfer; curl hands its address back to both callbacks as
// user. It borrows request and answer and owns neither.
struct transfer_state {
  const http_request* request = nullptr;
  http_answer* answer = nullptr;
  bool head_seen = false;  // on_head has been called for the final answer
  bool stopped = false;
};

std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// curl passes one header line at a time, also those of redirects it follows. A return other than
// length makes curl abort the transfer, so a line that is of no use here still counts as consumed.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<transfer_state*>(user);
  const size_t length = size * count;
  std::string line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after a redirect or a 100 Continue): its headers replace the last one's.
    state->answer->headers.clear();
    const size_t space = line.find(' ');
    // For "HTTP/1.1 206 Partial Content" atol begins after the first space and stops at the next
    // one, giving 206.
    state->answer->status = space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
    return length;
  }
  const size_t colon = line.find(':');
  // The blank line that ends a head has no colon and leaves here.
  if (colon == std::string::npos) return length;
  std::string value = line.substr(colon + 1);
  const size_t first = value.find_first_not_of(" \t");
  value = first == std::string::npos ? "" : value.substr(first);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  // HTTP header names ignore case, so they are folded to one form for lookup: `ETag: "x"` is
  // stored under etag, its quotes kept.
  state->answer->headers[lowercase(line.substr(0, colon))] = value;
  return length;
}

// Asks on_head before the first piece is passed on, so the caller can refuse an answer by its
// status or headers before it handles a byte of the body. curl does not deliver the bodies of
// redirects it follows, so the head seen by then is the final one.
size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<transfer_state*>(user);
  const size_t length = size * count;
  if (!state->head_seen) {
    state->head_seen = true;
    if (state->request->on_head && !state->request->on_head(*state->answer)) {
      state->stopped = true;
      // A count short of length makes curl give up with a write error; stopped, set just before,
      // keeps http_perform from reporting that as a transport error.
      return 0;
    }
  }
  if (state->request->on_body && !state->request->on_body(data, length)) {
    state->stopped = true;
    return 0;
  }
  return length;
}

struct curl_url_deleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using url_handle = std::unique_ptr<CURLU, curl_url_deleter>;

// curl allocates the text, so it is copied and then released with curl_free. A part that is
// missing and a part that cannot be read both come back empty.
std::string url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return "";
  std::string value = text;
  curl_free(text);
  return value;
}

}  // namespace

// Sets up the handle, blocks in curl_easy_perform while the callbacks run on this thread, then
// sorts the outcome into complete, stopped or transport_error. An HTTP error status such as 404
// still counts as complete: the caller has to look at status.
bool http_perform(const http_request& request, http_answer* answer) {
  init_curl_once();
  *answer = http_answer{};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    answer->transport_error = "libcurl could not make a handle";
    return false;
  }
  transfer_state state;
  state.request = &request;
  state.answer = answer;

  curl_slist* headers = nullptr;
  for (const std::string& line : request.headers)
    headers = curl_slist_append(headers, line.c_str());
  // curl keeps the list's pointer and does not copy the lines, so this owner has to live until the
  // transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          curl_slist_free_all);
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "velmora-hub/0.1");
  // Without this curl may use signals for its timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // The limit is set for redirects as well, so a Location answer cannot lead to another scheme.
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 20L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_s);
  // A stall, not a long download, ends the transfer: less than a byte a second for that long.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, request.stall_timeout_s);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body_piece);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);
  // The certificate bundle that the curl program and Python's clients are pointed at, when set.
  const char* ca = std::getenv("CURL_CA_BUNDLE");
  if (!ca || !*ca) ca = std::getenv("SSL_CERT_FILE");
  if (ca && *ca) curl_easy_setopt(handle, CURLOPT_CAINFO, ca);
  if (request.head) curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  const std::string range = std::to_string(request.range_start) + "-";
  // A start of 0 sends no Range header and asks for the whole file; 500 sends "bytes=500-", the
  // rest from byte 500 on.
  if (request.range_start > 0) curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());

  char reason[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, reason);
  const CURLcode code = curl_easy_perform(handle);

  // The text belongs to the handle, so it is copied into the answer before the handle is freed.
  char* effective = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    answer->url = effective;
  }
  // An answer without a body reaches neither callback: its head is still the caller's to see.
  if (code == CURLE_OK && !state.head_seen && request.on_head) {
    state.head_seen = true;
    // A refusal here makes the answer stopped and not complete, although curl itself reported
    // success.
    if (!request.on_head(*answer)) state.stopped = true;
  }
  answer->stopped = state.stopped;
  answer->complete = code == CURLE_OK && !state.stopped;
  if (code != CURLE_OK && !state.stopped) {
    // The buffer holds the more exact reason when curl wrote one; it starts empty so that the
    // general text for the code can stand in.
    answer->transport_error = reason[0] ? reason : curl_easy_strerror(code);
  }
  return answer->complete;
}

std::string header_value(const http_answer& answer, const std::string& name) {
  const auto found = answer.headers.find(name);
  return found == answer.headers.end() ? "" : found->second;
}

std::string resolve_url(const std::string& base, const std::string& location) {
  init_curl_once();
  url_handle url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return "";
  if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return "";
  return url_part(url.get(), CURLUPART_URL, 0);
}

std::string url_origin(const std::string& address) {
  init_curl_once();
  url_handle url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return "";
  const std::string scheme = lowercase(url_part(url.get(), CURLUPART_SCHEME, 0));
  const std::string host = lowercase(url_part(url.get(), CURLUPART_HOST, 0));
  const std::string port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty()) return "";
  return scheme + "://" + host + ":" + port;
}

std::string url_quote(const std::string& text, bool keep_slash) {
  static const char digits[] = "0123456789ABCDEF";
  std::string quoted;
  // The bytes are taken as unsigned: a negative char would be out of range for isalnum and would
  // index outside digits. A space, 0x20, gives digits[2] and digits[0], so "%20"; a UTF-8 letter
  // is quoted byte by byte.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (keep_slash && c == '/')) {
      quoted += static_cast<char>(c);
    } else {
      quoted += '%';
      quoted += digits[c >> 4];
      quoted += digits[c & 15];
    }
  }
  return quoted;
}
