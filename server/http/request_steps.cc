// One connection's life, request after request, in the order things happen to a request:
//   1. wait for its first byte (keep_alive_idle_s, within the request deadline)
//   2. read its head (max_head_bytes; the deadline covers head and body together)
//   3. make our request record, refuse what no route can serve (malformed, unknown method,
//      HTTP/1.1 without Host, HTTP/2's preface)
//   4. match the route table once
//   5. the checks on the head: compressed bodies (415), the key and the origin rule (401, 403),
//      a busy engine for a client that waits to send ("Expect: 100-continue"), the body limit
//      (413); a refusal is answered without reading the body
//   6. "100 Continue" when asked for, then read the body within the limit
//   7. parse a multipart form
//      (a WebSocket route's upgrade becomes a session here, after the same checks)
//   8. a file of the public folder (GET, HEAD), or the route's handler: on this I/O thread, or
//      for the engine routes on the blocking pool while the connection is watched for a client
//      that leaves
//   9. the exception hook, the error hook for statuses of 400 and more
//  10. write the answer (or stream it), then keep the connection or close it
#include <algorithm>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cctype>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "server/http/answer_writing.h"
#include "server/http/connection.h"
#include "server/http/multipart.h"
#include "server/http/request_id.h"
#include "server/http/static_files.h"
#include "server/http/websocket_session.h"

namespace {

namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using parser_type = http::request_parser<http::string_body>;

// What a refused body is read in, a piece at a time, and dropped.
constexpr size_t discard_chunk_bytes = 64 * 1024;

// Whether one header line is longer than a line may be; the head as a whole has its own cap.
bool header_line_too_long(const http_request& request) {
  for (const header_field& field : request.headers) {
    if (field.name.size() + 2 + field.value.size() > max_header_line_bytes) return true;
  }
  return false;
}

bool known_method(const std::string& method) {
  static const char* const known[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
  return std::find(std::begin(known), std::end(known), method) != std::end(known);
}

// Our record of a parsed head.
http_request request_of(const parser_type::value_type& head, const connection& c) {
  http_request request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  split_target(request);
  for (const auto& field : head) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  boost::system::error_code ec;
  const tcp::endpoint peer = c.stream.socket().remote_endpoint(ec);
  if (!ec) {
    asio::ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    request.remote_addr = address.to_string();
    request.remote_port = peer.port();
  }
  return request;
}

std::string lower_trimmed(std::string value) {
  const size_t first = value.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  for (char& ch : value) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return value;
}

// Reads and drops what a refused client still sends, until it stops or its time is up, so that
// it reads the answer rather than a reset connection. Nothing of it is kept.
asio::awaitable<void> discard_rest(request_context& r) {
  boost::system::error_code ignored;
  r.c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  r.c.stream.expires_at(r.deadline);
  std::vector<char> sink(discard_chunk_bytes);
  for (;;) {
    auto [ec, n] = co_await r.c.stream.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
  }
}

// What of a refused request's body is still to come, and whether the connection may carry
// the client's next request after the refusal.
enum class unread { nothing, declared, unknown };
struct after_refusal {
  unread rest = unread::nothing;
  uint64_t declared_bytes = 0;
  bool keep_alive = false;
};

// Reads and drops bytes of a declared body, never keeping them, within the request deadline.
asio::awaitable<bool> discard_bytes(request_context& r, beast::flat_buffer& buffer,
                                    uint64_t bytes) {
  const size_t held = static_cast<size_t>(std::min<uint64_t>(buffer.size(), bytes));
  buffer.consume(held);
  bytes -= held;
  r.c.stream.expires_at(r.deadline);
  std::vector<char> sink(discard_chunk_bytes);
  while (bytes > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sink.size(), bytes));
    auto [ec, n] = co_await r.c.stream.async_read_some(asio::buffer(sink.data(), want), use_tuple);
    if (ec) co_return false;
    bytes -= n;
  }
  r.c.stream.expires_never();
  co_return true;
}

// Answers a request refused on its head, before its body was read. A body of declared length
// is then read and dropped, so that the connection carries the client's next request; one of
// unknown length is dropped until the client stops, and the connection closed. Returns whether
// the connection may serve another request.
asio::awaitable<bool> refuse(request_context& r, beast::flat_buffer& buffer,
                             const http_request& request, http_answer& answer,
                             const after_refusal& after = {}) {
  const unread rest = after.rest;
  const bool keep = after.keep_alive && rest != unread::unknown;
  const bool written = co_await write_answer(r, request, answer, keep);
  if (!written) co_return false;
  if (rest == unread::unknown) {
    co_await discard_rest(r);
    co_return false;
  }
  if (rest == unread::declared) {
    const bool dropped = co_await discard_bytes(r, buffer, after.declared_bytes);
    const bool kept = dropped && keep;
    co_return kept;
  }
  co_return keep;
}

void log_cut(const http_request& request, int timeout_s) {
  std::fprintf(stderr, "error: closed the connection of %s %d: no whole request within %d s\n",
               request.remote_addr.c_str(), request.remote_port, timeout_s);
}

// Tells the request log of a request once it is over, however its steps ended.
struct answer_report {
  request_context& r;
  std::shared_ptr<const http_request> request;  // held: the steps' own copy may go first
  ~answer_report() {
    const auto& hook = r.listener.settings.on_answered;
    if (request == nullptr || r.answered.status == 0 || !hook) return;
    r.answered.seconds = std::chrono::duration<double>(steady::now() - r.started).count();
    hook(*request, r.answered);
  }
};

// Counts a request as in flight from its head to its answer.
struct in_flight_mark {
  http_listener& listener;
  explicit in_flight_mark(http_listener& l) : listener(l) { ++listener.in_flight; }
  ~in_flight_mark() {
    if (listener.draining) ++listener.finished;
    --listener.in_flight;
  }
};

// Serves one request whose first bytes are in buffer. Returns whether the connection may serve
// another.
asio::awaitable<bool> serve_request(request_context& r, beast::flat_buffer& buffer, int served) {
  http_listener& listener = r.listener;
  const transport_settings& settings = listener.settings;
  connection& c = r.c;

  // 2. The head.
  r.started = steady::now();
  answer_report report{r, nullptr};
  parser_type parser;
  parser.header_limit(static_cast<std::uint32_t>(max_head_bytes));
  parser.body_limit(boost::none);
  c.stream.expires_at(r.deadline);
  auto [head_error, head_bytes] =
      co_await http::async_read_header(c.stream, buffer, parser, use_tuple);
  http_request bare;  // for answers to a head that could not be read
  if (head_error) {
    c.stream.expires_never();
    if (head_error == beast::error::timeout) {
      bare = request_of(parser.get(), c);
      log_cut(bare, settings.request_timeout_s);
      co_return false;
    }
    if (head_error == http::error::end_of_stream || head_error == asio::error::eof ||
        head_error == asio::error::connection_reset ||
        head_error == asio::error::operation_aborted) {
      co_return false;
    }
    const in_flight_mark mark(listener);
    bare.request_id = request_id_for(bare);
    report.request = std::make_shared<http_request>(bare);
    http_answer invalid;
    invalid.status = 400;
    co_await write_answer(r, bare, invalid, false);
    co_return false;
  }

  // 3. Our record; what no route can serve.
  const in_flight_mark mark(listener);
  auto request = std::make_shared<http_request>(request_of(parser.get(), c));
  request->request_id = request_id_for(*request);
  report.request = request;
  c.client = request->client;
  const auto& head = parser.get();
  const bool body_follows = request_has_body(*request);
  const bool expects_continue =
      lower_trimmed(header_value(*request, "Expect")) == "100-continue" && body_follows;
  const bool keep_alive =
      head.keep_alive() && served + 1 < keep_alive_max_requests && !listener.draining;
  const auto declared = parser.content_length();
  after_refusal after;
  after.rest = !body_follows || expects_continue ? unread::nothing
               : declared                        ? unread::declared
                                                 : unread::unknown;
  after.declared_bytes = declared ? *declared : 0;
  // A client that waits to send its body and is refused may still send it unasked: its
  // connection closes.
  after.keep_alive = keep_alive && !expects_continue;
  http_answer answer;
  if (!known_method(request->method) || request->method == "PRI" ||
      header_line_too_long(*request) || (head.version() >= 11 && !has_header(*request, "Host"))) {
    answer.status = 400;
    co_await refuse(r, buffer, *request, answer);
    co_return false;
  }

  // 4. The route, matched once. A file of the public folder serves GET and HEAD before any
  // route, so a path that names one is that file's, also for the access rules: the page's
  // path holding an index.html is no longer the open page.
  const bool public_file_wanted = request->method == "GET" || request->method == "HEAD";
  std::string file_path;
  const bool public_file =
      public_file_wanted && find_public_file(settings.public_folder, request->path, file_path);
  const compiled_route* route = match_route(listener.routes, request->method, request->path);
  if (route != nullptr && !public_file) request->route = route->spec.id;
  request->public_file = public_file;

  // 5. Checks on the head.
  const std::string encoding = lower_trimmed(header_value(*request, "Content-Encoding"));
  if (!encoding.empty() && encoding != "identity") {
    answer.status = 415;
    answer_error(answer, "compressed request bodies are not accepted");
    const bool kept = co_await refuse(r, buffer, *request, answer, after);
    co_return kept;
  }
  if (check_request_head(*request, answer, settings.access)) {
    const bool kept = co_await refuse(r, buffer, *request, answer, after);
    co_return kept;
  }
  if (expects_continue && route != nullptr && route->spec.head_check &&
      route->spec.head_check(*request, answer)) {
    const bool kept = co_await refuse(r, buffer, *request, answer, after);
    co_return kept;
  }
  if (route != nullptr && route->spec.upgrade) {
    if (!websocket::is_upgrade(head)) {
      answer.status = 426;
      set_header(answer, "Upgrade", "websocket");
      const bool kept = co_await refuse(r, buffer, *request, answer, after);
      co_return kept;
    }
    if (route->spec.head_check && route->spec.head_check(*request, answer)) {
      const bool kept = co_await refuse(r, buffer, *request, answer);
      co_return kept;
    }
    r.answered.status = 101;
    co_await serve_websocket(listener, c, buffer, parser.release(), *route, request);
    co_return false;
  }
  if (settings.max_body_bytes > 0 && declared && *declared > settings.max_body_bytes) {
    answer.status = 413;
    const bool kept = co_await refuse(r, buffer, *request, answer, after);
    co_return kept;
  }
  // A body that nothing takes is not kept.
  if (route == nullptr && !public_file_wanted && body_follows) {
    answer.status = 404;
    const bool kept = co_await refuse(r, buffer, *request, answer, after);
    co_return kept;
  }

  // 6. The body, within the limit and the same deadline as the head.
  if (expects_continue) {
    const bool asked = co_await write_bytes(r, "HTTP/1.1 100 Continue\r\n\r\n");
    if (!asked) co_return false;
  }
  if (!parser.is_done()) {
    if (settings.max_body_bytes > 0) parser.body_limit(settings.max_body_bytes);
    c.stream.expires_at(r.deadline);
    auto [body_error, body_bytes] = co_await http::async_read(c.stream, buffer, parser, use_tuple);
    if (body_error == beast::error::timeout) {
      log_cut(*request, settings.request_timeout_s);
      co_return false;
    }
    if (body_error == http::error::body_limit) {
      answer.status = 413;
      co_await refuse(r, buffer, *request, answer, {unread::unknown});
      co_return false;
    }
    if (body_error) {
      if (body_error == http::error::partial_message || body_error == asio::error::eof ||
          body_error == asio::error::connection_reset) {
        co_return false;
      }
      answer.status = 400;
      co_await refuse(r, buffer, *request, answer);
      co_return false;
    }
  }
  c.stream.expires_never();
  request->body = std::move(parser.get().body());

  // 7. A multipart form becomes its parts.
  const std::string content_type = header_value(*request, "Content-Type");
  if (is_multipart_form(content_type)) {
    std::string boundary;
    if (!multipart_boundary(content_type, boundary) ||
        parse_multipart(request->body, boundary, request->parts) != multipart_result::ok) {
      answer.status = 400;
      co_await write_answer(r, *request, answer, false);
      co_return false;
    }
    std::string().swap(request->body);
  }

  // 8. A public file, or the route.
  if (public_file && answer_public_file(*request, file_path, answer)) {
    const bool written = co_await write_answer(r, *request, answer, keep_alive);
    const bool kept = written && keep_alive;
    co_return kept;
  }
  if (route == nullptr) {
    answer.status = 404;
    const bool written = co_await write_answer(r, *request, answer, keep_alive);
    const bool kept = written && keep_alive;
    co_return kept;
  }
  if (route->spec.blocking) {
    const bool served = co_await answer_on_pool(r, *route, request, keep_alive);
    co_return served;
  }
  run_handler(listener, *route, *request, answer);
  const bool written = co_await write_answer(r, *request, answer, keep_alive);
  const bool kept = written && keep_alive;
  co_return kept;
}

}  // namespace

asio::awaitable<void> serve_connection(http_listener& listener, std::shared_ptr<connection> c) {
  beast::tcp_stream& stream = c->stream;
  beast::flat_buffer buffer;
  for (int served = 0;; ++served) {
    // 1. The first byte, after at most the keep-alive time; the request deadline counts from
    // the accept or the previous answer.
    request_context r{listener, *c,
                      steady::now() + std::chrono::seconds(listener.settings.request_timeout_s),
                      steady::time_point{}, answered_request{}};
    if (buffer.size() == 0) {
      c->idle = true;
      if (listener.draining) break;
      stream.expires_at(
          std::min(r.deadline, steady::now() + std::chrono::seconds(keep_alive_idle_s)));
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024), use_tuple);
      if (ec) break;
      buffer.commit(n);
    }
    c->idle = false;
    const bool again = co_await serve_request(r, buffer, served);
    c->client = nullptr;
    if (!again || listener.draining) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
  std::lock_guard<std::mutex> hold(listener.lock);
  listener.open.erase(c);
}
