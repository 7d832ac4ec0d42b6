// One connection's life, request after request (serve_connection: wait for the first byte
// within keep_alive_idle_s and the request deadline, serve the request, keep the connection or
// close it), and one request's, in named steps (serve_request):
//   read_head   the head, within max_head_bytes and the request deadline (which covers head and
//               body together)
//   take_head   our request record (a target in absolute form taken as its origin form and
//               host), the route table matched once, what a refusal leaves of the body
//   check_head  what no route can serve (malformed, unknown method, HTTP/1.1 without Host or
//               with two, HTTP/2's preface), transfer codings but chunked alone (400, 501),
//               compressed bodies (415), the key and the origin rule (401, 403), a busy engine
//               for a client that waits to send ("Expect: 100-continue"), a WebSocket route
//               asked without an upgrade (426), the body limit (413), a body that nothing takes
//               (404), room for the body among those held (503); a WebSocket upgrade becomes a
//               session after it
//   read_body   "100 Continue" when asked for, the body within the limit, a multipart form's parts
//   dispatch    a file of the public folder (GET, HEAD), or the route's handler: on this I/O
//               thread, or for the blocking routes on the pool while the connection is watched
//               for a client that leaves; the hooks; the answer written (or streamed)
// A step that refuses the request says so in its result, and serve_request answers it in one
// place (refuse), before any more of the body is read.
#include <algorithm>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cctype>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "console/console_lines.h"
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

// How long a client refused for want of room for its body is asked to wait.
constexpr int body_retry_after_s = 5;
// A chunked body takes room in steps of this, as it grows.
constexpr uint64_t body_hold_step_bytes = 1 << 20;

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

// What the Transfer-Encoding lines of a request say of its body (RFC 9112, section 6): 0 when
// they are absent or name chunked alone, the one coding this server decodes; 501 for a coding
// it does not (gzip, chunked); 400 when the body's length cannot be known or is told twice:
// chunked not last or named twice (chunked, identity), no coding at all, or a Content-Length
// beside them, which a server or proxy in front may have taken instead (request smuggling).
int transfer_coding_refusal(const http_request& request) {
  const size_t lines = header_value_count(request, "Transfer-Encoding");
  if (lines == 0) return 0;
  std::vector<std::string> codings;
  for (size_t i = 0; i < lines; ++i) {
    const std::string value = header_value(request, "Transfer-Encoding", i);
    size_t at = 0;
    while (at <= value.size()) {
      const size_t end = std::min(value.find(',', at), value.size());
      const std::string coding = lower_trimmed(value.substr(at, end - at));
      if (!coding.empty()) codings.push_back(coding);
      at = end + 1;
    }
  }
  if (codings.empty() || codings.back() != "chunked" || has_header(request, "Content-Length") ||
      std::count(codings.begin(), codings.end(), "chunked") > 1) {
    return 400;
  }
  return codings.size() == 1 ? 0 : 501;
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
  print_err("error: closed the connection of %s %d: no whole request within %d s\n",
            request.remote_addr.c_str(), request.remote_port, timeout_s);
}

// Tells the request log of a request once it is over, however its steps ended: every handler
// of it has returned by then, so what it reported is whole.
struct answer_report {
  request_context& r;
  std::shared_ptr<const http_request> request;  // held: the steps' own copy may go first
  uint64_t written_before = r.c.stream.rate_policy().written;
  ~answer_report() {
    const auto& hook = r.listener.settings.on_answered;
    if (request == nullptr || r.answered.status == 0 || !hook) return;
    answered_request& answered = r.answered;
    answered.seconds = std::chrono::duration<double>(steady::now() - r.started).count();
    answered.bytes_sent = r.c.stream.rate_policy().written - written_before;
    answered.cut = request->client->cut;
    answered.left = request->client->gone && !answered.cut;
    answered.report = reported(*request);
    hook(*request, answered);
  }
};

// Counts a request as in flight from its head to its answer, and once a drain has begun, as
// finished or cut off when it ends.
struct in_flight_mark {
  http_listener& listener;
  const std::shared_ptr<http_request>& request;  // null until its head has been read
  in_flight_mark(http_listener& l, const std::shared_ptr<http_request>& r)
      : listener(l), request(r) {
    ++listener.in_flight;
  }
  ~in_flight_mark() {
    if (listener.draining) {
      const bool cut = request != nullptr && request->client->cut;
      ++(cut ? listener.cut_off : listener.finished);
    }
    --listener.in_flight;
  }
};

// What one request's body holds of the listener's room for bodies
// (transport_settings::max_held_body_bytes), given back once the request is over.
struct body_hold {
  http_listener* listener = nullptr;
  uint64_t bytes = 0;
  body_hold() = default;
  body_hold(const body_hold&) = delete;
  body_hold& operator=(const body_hold&) = delete;
  ~body_hold() {
    if (listener != nullptr) listener->held_body_bytes -= bytes;
  }
};

// Grows hold to total bytes; false, and nothing more taken, when that would pass the room.
bool hold_body_bytes(http_listener& listener, body_hold& hold, uint64_t total) {
  const transport_settings& settings = listener.settings;
  if (settings.max_held_body_bytes == 0 || total <= hold.bytes) return true;
  const uint64_t room = std::max<uint64_t>(settings.max_held_body_bytes, settings.max_body_bytes);
  const uint64_t more = total - hold.bytes;
  uint64_t held = listener.held_body_bytes.load();
  do {
    if (held + more > room) return false;
  } while (!listener.held_body_bytes.compare_exchange_weak(held, held + more));
  hold.listener = &listener;
  hold.bytes = total;
  return true;
}

// The answer to a body that finds no room: the client may try again in a moment.
http_answer no_room_for_body() {
  http_answer answer;
  answer.status = 503;
  set_header(answer, "Retry-After", std::to_string(body_retry_after_s));
  answer_error(answer, "server busy: too many request bodies are held at once");
  return answer;
}

// A request in hand, as the steps below learn it.
struct request_in_hand {
  body_hold hold;  // first: given back after everything the request holds
  parser_type parser;
  std::shared_ptr<http_request> request;
  const compiled_route* route = nullptr;  // what the route table matched; null: none
  bool public_file = false;               // a file of the public folder serves it, at file_path
  std::string file_path;
  bool body_follows = false;
  bool expects_continue = false;  // the client waits for "100 Continue" before its body
  bool keep_alive = false;        // the connection may carry another request after this one
  after_refusal after;            // what a refusal on the head leaves of the body
  size_t host_lines = 0;          // Host lines as sent
  bool bad_authority = false;     // a target in absolute form whose authority is none
};

// How a step ends: the request goes on to the next step, it is refused with answer (after says
// what becomes of the body still to come), or the connection is done with (the client left, or
// was too slow).
enum class step { next, refused, closed };
struct step_result {
  step outcome = step::next;
  http_answer answer;
  after_refusal after;
};

step_result go_on() { return {}; }
step_result closed() { return {step::closed, {}, {}}; }
step_result refused(http_answer answer, const after_refusal& after) {
  return {step::refused, std::move(answer), after};
}
step_result refused(int status, const after_refusal& after) {
  http_answer answer;
  answer.status = status;
  return refused(std::move(answer), after);
}

// Reads the head of the request whose first bytes are in buffer, within the request deadline.
// A head that cannot be read as one is refused 400 on a record with nothing but its id; the
// connection closes after it.
asio::awaitable<step_result> read_head(request_context& r, beast::flat_buffer& buffer,
                                       request_in_hand& h) {
  h.parser.header_limit(static_cast<std::uint32_t>(max_head_bytes));
  h.parser.body_limit(boost::none);
  r.c.stream.expires_at(r.deadline);
  auto [ec, n] = co_await http::async_read_header(r.c.stream, buffer, h.parser, use_tuple);
  if (!ec) co_return go_on();
  r.c.stream.expires_never();
  if (ec == beast::error::timeout) {
    log_cut(request_of(h.parser.get(), r.c), r.listener.settings.request_timeout_s);
    co_return closed();
  }
  if (ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
    co_return closed();
  }
  h.request = std::make_shared<http_request>();
  h.request->request_id = request_id_for(*h.request);
  co_return refused(400, {});
}

// Our record of the head, the route that serves it, and what a refusal leaves of its body.
void take_head(request_context& r, request_in_hand& h, int served) {
  const http_listener& listener = r.listener;
  const auto& head = h.parser.get();
  h.request = std::make_shared<http_request>(request_of(head, r.c));
  http_request& request = *h.request;
  request.request_id = request_id_for(request);
  r.c.client = request.client;
  h.host_lines = header_value_count(request, "Host");
  // A target in absolute form names the host itself, in place of any Host line (RFC 9112,
  // section 3.2.2): the routes, the access rules and the handlers see the origin form and
  // that host.
  std::string authority, origin_form;
  if (split_absolute_form(request.target, authority, origin_form)) {
    h.bad_authority = authority.empty() || authority.find_first_of("@ \t") != std::string::npos;
    request.target = origin_form;
    request.query.clear();
    split_target(request);
    auto& headers = request.headers;
    headers.erase(
        std::remove_if(headers.begin(), headers.end(),
                       [](const header_field& f) { return same_header_name(f.name, "Host"); }),
        headers.end());
    headers.push_back({"Host", authority});
  }
  h.body_follows = request_has_body(request);
  h.expects_continue =
      lower_trimmed(header_value(request, "Expect")) == "100-continue" && h.body_follows;
  h.keep_alive = head.keep_alive() && served + 1 < keep_alive_max_requests && !listener.draining;
  const auto declared = h.parser.content_length();
  h.after.rest = !h.body_follows || h.expects_continue ? unread::nothing
                 : declared                            ? unread::declared
                                                       : unread::unknown;
  h.after.declared_bytes = declared ? *declared : 0;
  // A client that waits to send its body and is refused may still send it unasked: its
  // connection closes.
  h.after.keep_alive = h.keep_alive && !h.expects_continue;

  // A file of the public folder serves GET and HEAD before any route, so a path that names one
  // is that file's, also for the access rules: the page's path holding an index.html is no
  // longer the open page.
  if (request.method == "GET" || request.method == "HEAD") {
    h.public_file = find_public_file(listener.settings.public_folder, request.path, h.file_path);
  }
  h.route = match_route(listener.routes, request.method, request.path);
  if (h.route != nullptr && !h.public_file) request.route = h.route->spec.policy;
  request.public_file = h.public_file;
}

// The checks on the head, in order, before any of the body is read; the first that fails
// refuses the request.
step_result check_head(http_listener& listener, request_in_hand& h) {
  const transport_settings& settings = listener.settings;
  const http_request& request = *h.request;
  const auto& head = h.parser.get();
  const compiled_route* route = h.route;
  // What no route can serve: the connection closes, as what follows cannot be trusted. Two Host
  // lines name two servers, which a proxy in front and this server may each take differently.
  if (!known_method(request.method) || request.method == "PRI" || header_line_too_long(request) ||
      (head.version() >= 11 && h.host_lines == 0) || h.host_lines > 1 || h.bad_authority) {
    return refused(400, {});
  }
  if (const int status = transfer_coding_refusal(request); status != 0) return refused(status, {});
  http_answer answer;
  const std::string encoding = lower_trimmed(header_value(request, "Content-Encoding"));
  if (!encoding.empty() && encoding != "identity") {
    answer.status = 415;
    answer_error(answer, "compressed request bodies are not accepted");
    return refused(std::move(answer), h.after);
  }
  if (check_request_head(request, answer, settings.access)) {
    return refused(std::move(answer), h.after);
  }
  if (h.expects_continue && route != nullptr && route->spec.head_check &&
      route->spec.head_check(request, answer)) {
    return refused(std::move(answer), h.after);
  }
  if (route != nullptr && route->spec.upgrade) {
    if (!websocket::is_upgrade(head)) {
      answer.status = 426;
      set_header(answer, "Upgrade", "websocket");
      return refused(std::move(answer), h.after);
    }
    if (route->spec.head_check && route->spec.head_check(request, answer)) {
      return refused(std::move(answer), {});
    }
    return go_on();
  }
  const auto declared = h.parser.content_length();
  if (settings.max_body_bytes > 0 && declared && *declared > settings.max_body_bytes) {
    return refused(413, h.after);
  }
  // A body that nothing takes is not kept.
  const bool public_file_wanted = request.method == "GET" || request.method == "HEAD";
  if (route == nullptr && !public_file_wanted && h.body_follows) return refused(404, h.after);
  // Room for the body, before a byte of it is read (or asked for with "100 Continue").
  if (h.body_follows && declared && !hold_body_bytes(listener, h.hold, *declared)) {
    return refused(no_room_for_body(), h.after);
  }
  return go_on();
}

// "100 Continue" when asked for, then the body, within the limit and the same deadline as the
// head; a multipart form becomes its parts.
asio::awaitable<step_result> read_body(request_context& r, beast::flat_buffer& buffer,
                                       request_in_hand& h) {
  const transport_settings& settings = r.listener.settings;
  http_request& request = *h.request;
  if (h.expects_continue) {
    const bool asked = co_await write_bytes(r, "HTTP/1.1 100 Continue\r\n\r\n");
    if (!asked) co_return closed();
  }
  if (settings.max_body_bytes > 0) h.parser.body_limit(settings.max_body_bytes);
  r.c.stream.expires_at(r.deadline);
  // A piece at a time: a body of no declared length takes room for itself as it grows.
  while (!h.parser.is_done()) {
    auto [ec, n] = co_await http::async_read_some(r.c.stream, buffer, h.parser, use_tuple);
    if (ec == beast::error::timeout) {
      {
        const line_origin_scope origin(request.request_id);
        log_cut(request, settings.request_timeout_s);
      }
      co_return closed();
    }
    if (ec == http::error::body_limit) co_return refused(413, {unread::unknown});
    if (ec == http::error::partial_message || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
      co_return closed();
    }
    if (ec == http::error::need_buffer) continue;
    if (ec) co_return refused(400, {});
    const uint64_t got = h.parser.get().body().size();
    if (got > h.hold.bytes) {
      uint64_t wanted =
          (got + body_hold_step_bytes - 1) / body_hold_step_bytes * body_hold_step_bytes;
      if (settings.max_body_bytes > 0) wanted = std::min<uint64_t>(wanted, settings.max_body_bytes);
      if (!hold_body_bytes(r.listener, h.hold, std::max(wanted, got))) {
        co_return refused(no_room_for_body(), {unread::unknown});
      }
    }
  }
  r.c.stream.expires_never();
  request.body = std::move(h.parser.get().body());

  const std::string content_type = header_value(request, "Content-Type");
  if (is_multipart_form(content_type)) {
    std::string boundary;
    if (!multipart_boundary(content_type, boundary) ||
        take_multipart(request.body, boundary, request.parts) != multipart_result::ok) {
      co_return refused(400, {});
    }
    std::string().swap(request.body);
  }
  co_return go_on();
}

// A file of the public folder, or the route: on this I/O thread, or for a blocking route on the
// pool while the connection is watched. Returns whether the connection may serve another request.
asio::awaitable<bool> dispatch(request_context& r, request_in_hand& h) {
  const http_request& request = *h.request;
  http_answer answer;
  if (!h.public_file || !answer_public_file(request, h.file_path, answer)) {
    if (h.route == nullptr) {
      answer.status = 404;
    } else if (h.route->spec.blocking) {
      const bool served = co_await answer_on_pool(r, *h.route, h.request, h.keep_alive);
      co_return served;
    } else {
      run_handler(r.listener, *h.route, request, answer);
    }
  }
  const bool written = co_await write_answer(r, request, answer, h.keep_alive);
  co_return written&& h.keep_alive;
}

// Serves one request whose first bytes are in buffer: read the head, check it, read the body,
// dispatch, write. Returns whether the connection may serve another.
asio::awaitable<bool> serve_request(request_context& r, beast::flat_buffer& buffer, int served) {
  r.started = steady::now();
  answer_report report{r, nullptr};
  request_in_hand h;
  step_result s = co_await read_head(r, buffer, h);
  if (s.outcome == step::closed) co_return false;
  const in_flight_mark mark(r.listener, h.request);
  if (s.outcome == step::next) {
    take_head(r, h, served);
    // The refusals' lines are the request's; the scope ends before anything is awaited, as a
    // coroutine may go on on another thread.
    const line_origin_scope origin(h.request->request_id);
    s = check_head(r.listener, h);
  }
  report.request = h.request;
  if (s.outcome == step::next && h.route != nullptr && h.route->spec.upgrade) {
    r.answered.status = 101;
    co_await serve_websocket(r.listener, r.c, buffer, h.parser.release(), *h.route, h.request);
    co_return false;
  }
  if (s.outcome == step::next) s = co_await read_body(r, buffer, h);
  if (s.outcome == step::closed) co_return false;
  if (s.outcome == step::refused) {
    const bool kept = co_await refuse(r, buffer, *h.request, s.answer, s.after);
    co_return kept;
  }
  const bool kept = co_await dispatch(r, h);
  co_return kept;
}

}  // namespace

asio::awaitable<void> serve_connection(http_listener& listener, std::shared_ptr<connection> c) {
  counted_stream& stream = c->stream;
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
