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
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/http/answer_bytes.h"
#include "server/http/connection.h"
#include "server/http/multipart.h"
#include "server/http/static_files.h"
#include "server/http/websocket_session.h"

namespace {

namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using steady = std::chrono::steady_clock;
using parser_type = http::request_parser<http::string_body>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Streamed pieces that a slow client has not taken yet, before the stream waits for it.
constexpr size_t stream_backlog_bytes = 1 << 20;
// What a refused body is read in, a piece at a time, and dropped.
constexpr size_t discard_chunk_bytes = 64 * 1024;

// A request handed to the blocking pool and its way back: the answer, and for a streamed
// answer its pieces. The job thread fills it; the connection's coroutine waits on wake, which
// only the connection's strand touches.
struct job_link : std::enable_shared_from_this<job_link> {
  explicit job_link(asio::any_io_executor executor) : wake(executor) {}

  asio::steady_timer wake;

  std::mutex lock;  // guards the members below
  std::condition_variable room;
  http_answer answer;
  bool head_ready = false;  // answer may be read (its stream has been taken out)
  bool finished = false;    // the job has returned
  bool streaming = false;   // the answer is a stream, whose pieces follow
  bool closed = false;      // the connection will take nothing more
  std::deque<std::string> pieces;
  size_t pending_bytes = 0;

  void notify() {
    asio::post(wake.get_executor(), [self = shared_from_this()] { self->wake.cancel(); });
  }

  bool push(const std::string& piece) {
    std::unique_lock<std::mutex> hold(lock);
    room.wait(hold, [&] { return closed || pending_bytes < stream_backlog_bytes; });
    if (closed) return false;
    pending_bytes += piece.size();
    pieces.push_back(piece);
    hold.unlock();
    notify();
    return true;
  }

  void close() {
    std::lock_guard<std::mutex> hold(lock);
    closed = true;
    room.notify_all();
  }
};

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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(const std::string& text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

void split_target(http_request& request) {
  const size_t question = request.target.find('?');
  request.path = percent_decoded(request.target.substr(0, question), false);
  if (question == std::string::npos) return;
  const std::string query = request.target.substr(question + 1);
  size_t at = 0;
  while (at <= query.size()) {
    const size_t end = std::min(query.find('&', at), query.size());
    const std::string item = query.substr(at, end - at);
    if (!item.empty()) {
      const size_t equals = item.find('=');
      request.query.emplace_back(percent_decoded(item.substr(0, equals), true),
                                 equals == std::string::npos
                                     ? std::string()
                                     : percent_decoded(item.substr(equals + 1), true));
    }
    at = end + 1;
  }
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

// Whether the client may send further requests on the connection after this one.
bool client_keeps_alive(const parser_type::value_type& head) { return head.keep_alive(); }

struct request_context {
  http_listener& listener;
  connection& c;
  steady::time_point deadline;
};

// Writes bytes within the write time-out; false when the client has gone or is too slow.
asio::awaitable<bool> write_bytes(request_context& r, const std::string& bytes) {
  r.c.stream.expires_after(std::chrono::seconds(r.listener.settings.write_timeout_s));
  auto [ec, n] = co_await asio::async_write(r.c.stream, asio::buffer(bytes), use_tuple);
  r.c.stream.expires_never();
  co_return !ec;
}

// The hooks, then the answer's head and body.
asio::awaitable<bool> write_answer(request_context& r, const http_request& request,
                                   http_answer& answer, bool keep_alive) {
  const transport_settings& settings = r.listener.settings;
  if (answer.status >= 400 && settings.on_error) settings.on_error(request, answer);
  answer_framing framing;
  framing.keep_alive = keep_alive;
  framing.content_length = answer.body.size();
  std::string bytes = answer_head(answer, settings.default_headers, framing);
  if (request.method != "HEAD") bytes += answer.body;
  const bool written = co_await write_bytes(r, bytes);
  co_return written;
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

// Whether the client's socket has been closed or reset; pipelined bytes waiting do not count.
bool peer_has_closed(connection& c) {
  char byte;
  const ssize_t n = ::recv(c.stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void run_handler(const http_listener& listener, const compiled_route& route,
                 const http_request& request, http_answer& answer) {
  try {
    route.spec.handler(request, answer);
  } catch (...) {
    answer.stream = nullptr;
    if (listener.settings.on_exception) {
      listener.settings.on_exception(request, answer, std::current_exception());
    } else {
      answer.status = 500;
    }
  }
}

// Waits for the job to return, taking nothing more from it.
asio::awaitable<void> wait_until_finished(job_link& link) {
  link.close();
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(link.lock);
      if (link.finished) co_return;
      link.pieces.clear();
    }
    link.wake.expires_at(steady::time_point::max());
    co_await link.wake.async_wait(use_tuple);
  }
}

// Writes a streamed answer: its head, then each piece as a chunk as the job produces it, then
// the last chunk. The connection closes after it: a stream may end early.
asio::awaitable<bool> stream_answer(request_context& r, const http_request& request,
                                    job_link& link) {
  answer_framing framing;
  framing.keep_alive = false;
  framing.chunked = true;
  bool alive = co_await write_bytes(
      r, answer_head(link.answer, r.listener.settings.default_headers, framing));
  // A drain's end tells the stream its client is gone: it ends there.
  while (alive && !request.client->gone) {
    std::string out;
    bool finished = false;
    {
      std::lock_guard<std::mutex> hold(link.lock);
      for (const std::string& piece : link.pieces) out += piece;
      link.pieces.clear();
      link.pending_bytes = 0;
      finished = link.finished;
      link.room.notify_all();
    }
    if (!out.empty()) alive = co_await write_bytes(r, chunk_bytes(out));
    if (!alive) break;
    if (finished) {
      alive = co_await write_bytes(r, chunk_bytes(""));
      break;
    }
    if (out.empty()) {
      link.wake.expires_at(steady::time_point::max());
      co_await link.wake.async_wait(use_tuple);
    }
  }
  if (!alive || request.client->gone) {
    request.client->gone = true;
    co_await wait_until_finished(link);
  }
  co_return false;
}

// Runs a blocking route on the pool and answers it, watching the connection meanwhile. Returns
// whether the connection may serve another request.
asio::awaitable<bool> answer_on_pool(request_context& r, const compiled_route& route,
                                     std::shared_ptr<http_request> request, bool keep_alive) {
  auto link = std::make_shared<job_link>(r.c.stream.get_executor());
  link->wake.expires_at(steady::time_point::max());
  http_listener& listener = r.listener;
  submit_blocking(listener.pool, [link, request, &route, &listener] {
    http_answer answer;
    run_handler(listener, route, *request, answer);
    std::function<void(event_sink&)> stream = std::move(answer.stream);
    answer.stream = nullptr;
    {
      std::lock_guard<std::mutex> hold(link->lock);
      link->answer = std::move(answer);
      link->head_ready = true;
      link->streaming = stream != nullptr;
      if (!stream) link->finished = true;
    }
    link->notify();
    if (!stream) return;
    event_sink sink{
        [&link](const std::string& piece) { return piece.empty() || link->push(piece); }};
    stream(sink);
    stream = nullptr;  // the run and the engine lock it holds go on this thread
    {
      std::lock_guard<std::mutex> hold(link->lock);
      link->finished = true;
    }
    link->notify();
  });

  // Until the answer is ready, a client that closes its connection is told to its request.
  bool watching = true;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(link->lock);
      if (link->head_ready) break;
    }
    link->wake.expires_at(steady::time_point::max());
    if (watching && !request->client->gone) {
      auto done = co_await (link->wake.async_wait(use_tuple) ||
                            r.c.stream.socket().async_wait(tcp::socket::wait_read, use_tuple));
      if (done.index() == 1) {
        if (peer_has_closed(r.c)) {
          request->client->gone = true;
        } else {
          watching = false;  // the next request has begun to arrive: nothing more to see
        }
      }
    } else {
      co_await link->wake.async_wait(use_tuple);
    }
  }

  if (request->client->gone) {
    co_await wait_until_finished(*link);
    co_return false;
  }
  if (!link->streaming) {
    const bool written = co_await write_answer(r, *request, link->answer, keep_alive);
    co_return written&& keep_alive;
  }
  const bool streamed = co_await stream_answer(r, *request, *link);
  co_return streamed;
}

}  // namespace

namespace {

// What of a refused request's body is still to come.
enum class unread { nothing, declared, unknown };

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
                             const http_request& request, http_answer& answer, unread rest,
                             uint64_t declared_bytes, bool keep_alive) {
  const bool keep = keep_alive && rest != unread::unknown;
  const bool written = co_await write_answer(r, request, answer, keep);
  if (!written) co_return false;
  if (rest == unread::unknown) {
    co_await discard_rest(r);
    co_return false;
  }
  if (rest == unread::declared) {
    const bool dropped = co_await discard_bytes(r, buffer, declared_bytes);
    co_return dropped&& keep;
  }
  co_return keep;
}

void log_cut(const http_request& request, int timeout_s) {
  std::fprintf(stderr, "error: closed the connection of %s %d: no whole request within %d s\n",
               request.remote_addr.c_str(), request.remote_port, timeout_s);
}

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
    http_answer invalid;
    invalid.status = 400;
    co_await write_answer(r, bare, invalid, false);
    co_return false;
  }

  // 3. Our record; what no route can serve.
  const in_flight_mark mark(listener);
  auto request = std::make_shared<http_request>(request_of(parser.get(), c));
  c.client = request->client;
  const auto& head = parser.get();
  const bool body_follows = request_has_body(*request);
  const bool expects_continue =
      lower_trimmed(header_value(*request, "Expect")) == "100-continue" && body_follows;
  // A client that waits to send its body and is refused may still send it unasked: its
  // connection closes.
  bool keep_alive =
      client_keeps_alive(head) && served + 1 < keep_alive_max_requests && !listener.draining;
  const auto declared = parser.content_length();
  const unread rest = !body_follows || expects_continue ? unread::nothing
                      : declared                        ? unread::declared
                                                        : unread::unknown;
  const uint64_t declared_bytes = declared ? *declared : 0;
  const bool keep_after_refusal = keep_alive && !expects_continue;
  http_answer answer;
  if (!known_method(request->method) || request->method == "PRI" ||
      header_line_too_long(*request) || (head.version() >= 11 && !has_header(*request, "Host"))) {
    answer.status = 400;
    co_await refuse(r, buffer, *request, answer, unread::nothing, 0, false);
    co_return false;
  }

  // 4. The route, matched once.
  const compiled_route* route = match_route(listener.routes, request->method, request->path);
  if (route != nullptr) request->route = route->spec.id;

  // 5. Checks on the head.
  const std::string encoding = lower_trimmed(header_value(*request, "Content-Encoding"));
  if (!encoding.empty() && encoding != "identity") {
    answer.status = 415;
    answer_error(answer, "compressed request bodies are not accepted");
    const bool kept =
        co_await refuse(r, buffer, *request, answer, rest, declared_bytes, keep_after_refusal);
    co_return kept;
  }
  if (check_request_head(*request, answer, settings.access)) {
    const bool kept =
        co_await refuse(r, buffer, *request, answer, rest, declared_bytes, keep_after_refusal);
    co_return kept;
  }
  if (expects_continue && route != nullptr && route->spec.head_check &&
      route->spec.head_check(*request, answer)) {
    const bool kept =
        co_await refuse(r, buffer, *request, answer, rest, declared_bytes, keep_after_refusal);
    co_return kept;
  }
  if (route != nullptr && route->spec.upgrade) {
    if (!websocket::is_upgrade(head)) {
      answer.status = 426;
      set_header(answer, "Upgrade", "websocket");
      const bool kept =
          co_await refuse(r, buffer, *request, answer, rest, declared_bytes, keep_after_refusal);
      co_return kept;
    }
    if (route->spec.head_check && route->spec.head_check(*request, answer)) {
      const bool kept = co_await refuse(r, buffer, *request, answer, unread::nothing, 0, false);
      co_return kept;
    }
    co_await serve_websocket(listener, c, buffer, parser.release(), *route, request);
    co_return false;
  }
  if (settings.max_body_bytes > 0 && declared && *declared > settings.max_body_bytes) {
    answer.status = 413;
    const bool kept =
        co_await refuse(r, buffer, *request, answer, rest, declared_bytes, keep_after_refusal);
    co_return kept;
  }
  // A body that nothing takes is not kept.
  const bool public_file_wanted = request->method == "GET" || request->method == "HEAD";
  if (route == nullptr && !public_file_wanted && body_follows) {
    answer.status = 404;
    const bool kept =
        co_await refuse(r, buffer, *request, answer, rest, declared_bytes, keep_after_refusal);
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
    c.stream.expires_never();
    if (body_error == beast::error::timeout) {
      log_cut(*request, settings.request_timeout_s);
      co_return false;
    }
    if (body_error == http::error::body_limit) {
      answer.status = 413;
      co_await refuse(r, buffer, *request, answer, unread::unknown, 0, false);
      co_return false;
    }
    if (body_error) {
      if (body_error == http::error::partial_message || body_error == asio::error::eof ||
          body_error == asio::error::connection_reset) {
        co_return false;
      }
      answer.status = 400;
      co_await refuse(r, buffer, *request, answer, unread::nothing, 0, false);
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
  std::string file_path;
  if (public_file_wanted && find_public_file(settings.public_folder, request->path, file_path) &&
      answer_public_file(*request, file_path, answer)) {
    const bool written = co_await write_answer(r, *request, answer, keep_alive);
    co_return written&& keep_alive;
  }
  if (route == nullptr) {
    answer.status = 404;
    const bool written = co_await write_answer(r, *request, answer, keep_alive);
    co_return written&& keep_alive;
  }
  if (route->spec.blocking) {
    const bool served = co_await answer_on_pool(r, *route, request, keep_alive);
    co_return served;
  }
  run_handler(listener, *route, *request, answer);
  const bool written = co_await write_answer(r, *request, answer, keep_alive);
  co_return written&& keep_alive;
}

}  // namespace

asio::awaitable<void> serve_connection(http_listener& listener, std::shared_ptr<connection> c) {
  beast::tcp_stream& stream = c->stream;
  beast::flat_buffer buffer;
  for (int served = 0;; ++served) {
    // 1. The first byte, after at most the keep-alive time; the request deadline counts from
    // the accept or the previous answer.
    request_context r{listener, *c,
                      steady::now() + std::chrono::seconds(listener.settings.request_timeout_s)};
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
