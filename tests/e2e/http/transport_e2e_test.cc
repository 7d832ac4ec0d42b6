// The transport as hostile, slow, departing and numerous clients meet it, over loopback with
// real speech: floods of header lines, a body sent without the key, requests that depart from
// HTTP/1.1's framing, crowds of slow clients, clients that leave during or before their
// transcription, the drain on SIGTERM, thousands of idle kept connections, and pipelined
// requests.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/build_kind.h"
#include "tests/support/busy_engine.h"
#include "tests/support/librivox.h"
#include "tests/support/raw_connection.h"
#include "tests/support/running_server.h"
#include "tests/support/temp_files.h"

namespace {

using steady = std::chrono::steady_clock;

// How much a server may grow while it turns hostile clients away. Sanitizers keep freed memory
// in quarantine, so there the sizes say nothing and are not checked.
constexpr long allowed_growth_kb = 50 * 1024;
constexpr double min_word_match = 0.5;
// What every health answer begins with; the fields after it change from answer to answer.
const std::string health_start = R"({"status":"ok",)";
bool is_health_body(const std::string& body) { return body.rfind(health_start, 0) == 0; }

const quick_probe health_probe = {"health", bodiless_request("GET", "/health"), "application/json",
                                  "", health_start.c_str()};
const quick_probe page_probe = {"page", bodiless_request("GET", "/"), "text/html", "",
                                "<h1>Velmora Server</h1>"};

// Runs the probes again and again until stop is set; what was wrong with any of them.
std::string probe_until(int port, const std::vector<quick_probe>& probes,
                        const std::atomic<bool>& stop) {
  std::string problems;
  while (!stop) {
    const std::string found = run_quick_probes(port, probes);
    if (problems.size() < 2000) problems += found;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return problems;
}

// The sockets of a test, closed at its end however it ends.
struct open_sockets {
  std::vector<int> fds;
  ~open_sockets() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
};

// Whether the server has closed fd or reset it; false while it is open and silent.
bool closed_by_server(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  if (poll(&waiting, 1, 0) <= 0) return false;
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// This process's soft limit of open files, which a server started meanwhile inherits.
rlim_t open_file_limit() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur;
}

// The same limit of a running process, from /proc; 0 when it cannot be read.
long open_file_limit_of(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  const std::string name = "Max open files";
  std::string line;
  while (std::getline(limits, line)) {
    if (line.compare(0, name.size(), name) == 0) return std::atol(line.c_str() + name.size());
  }
  return 0;
}

// Sets that limit; false when the hard limit does not allow it.
bool set_open_file_limit(rlim_t wanted) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < wanted) return false;
  files.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &files) == 0;
}

// What one flooding client met: connection after connection, each sending a request line and
// then header lines without end.
struct flood_tally {
  int connections = 0;
  int cut = 0;               // closed by the server, or answered
  std::string wrong_answer;  // the start of an answer other than a 400
};

// Floods for seconds (or until stop): each connection until the server cuts it or it has
// lasted that long itself, a new one a moment after each cut.
flood_tally flood_headers(int port, double seconds, const std::atomic<bool>& stop) {
  std::string lines;
  while (lines.size() < 65536) lines += "a:b\r\n";
  flood_tally tally;
  const auto start = steady::now();
  while (!stop && seconds_since(start) < seconds) {
    const int fd = connect_to(port);
    if (fd < 0) break;
    ++tally.connections;
    const auto opened = steady::now();
    std::string received;
    bool cut = !send_bytes(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    while (!cut && !stop && seconds_since(opened) < seconds) {
      pollfd waiting{fd, POLLIN | POLLOUT, 0};
      if (poll(&waiting, 1, 100) <= 0) continue;
      if (waiting.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          received.append(buffer, static_cast<size_t>(n));
          cut = received.find("\r\n\r\n") != std::string::npos;  // answered
          continue;
        }
        cut = n == 0 || (errno != EAGAIN && errno != EINTR);
      } else if (waiting.revents & POLLOUT) {
        const ssize_t n = send(fd, lines.data(), lines.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        cut = n < 0 && errno != EAGAIN && errno != EINTR;
      }
    }
    close(fd);
    tally.cut += cut;
    if (!received.empty() && received.compare(0, 12, "HTTP/1.1 400") != 0 &&
        tally.wrong_answer.empty()) {
      tally.wrong_answer = received.substr(0, 200);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return tally;
}

TEST(Transport, AFloodOfHeaderLinesIsCutAndLeavesTheServerAsLargeAsItWas) {
  constexpr double flood_s = 10;
  running_server server({"-t", "1"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;
  const pid_t pid = server.process.pid;
  const long before_kb = resident_kb(pid);
  ASSERT_GT(before_kb, 0);

  // A server that keeps every line grows without end: the flood stops at a gigabyte rather than
  // take the machine's memory.
  std::atomic<bool> stop{false};
  std::vector<std::future<flood_tally>> flooders;
  for (int i = 0; i < 2; ++i) {
    flooders.push_back(
        std::async(std::launch::async, [&] { return flood_headers(port, flood_s, stop); }));
  }
  long peak_kb = before_kb;
  while (std::any_of(flooders.begin(), flooders.end(), [](std::future<flood_tally>& f) {
    return f.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
  })) {
    peak_kb = std::max(peak_kb, resident_kb(pid));
    if (peak_kb - before_kb > 1024 * 1024) stop = true;
  }
  for (auto& f : flooders) {
    const flood_tally tally = f.get();
    EXPECT_GT(tally.connections, 0);
    EXPECT_EQ(tally.cut, tally.connections) << "connections that the server left open";
    EXPECT_EQ(tally.wrong_answer, "");
  }
  EXPECT_EQ(run_quick_probes(port, {health_probe}), "");
  if (!sanitized_build()) {
    EXPECT_LE(peak_kb - before_kb, allowed_growth_kb) << "kB resident before: " << before_kb;
    EXPECT_LE(resident_kb(pid) - before_kb, allowed_growth_kb);
  }
}

TEST(Transport, ABodyWithoutTheKeyIsRefusedBeforeItIsRead) {
  const std::string scratch = make_temp_dir("velmora-transport-");
  ASSERT_TRUE(write_file(scratch + "/key", "transport-key-7e1d\n"));
  running_server server({"-t", "1", "--api-key-file", scratch + "/key"}, {}, scratch);
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const pid_t pid = server.process.pid;
  const long peak_before_kb = process_status_number(pid, "VmHWM");
  const long before_kb = resident_kb(pid);

  constexpr size_t body_size = 1000000000;
  const int fd = connect_to(server.process.port);
  ASSERT_GE(fd, 0);
  open_sockets guard{{fd}};
  ASSERT_TRUE(send_bytes(fd,
                         "POST /inference HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Content-Type: multipart/form-data; boundary=b\r\n"
                         "Content-Length: " +
                             std::to_string(body_size) + "\r\n\r\n"));
  // The client goes on sending for two seconds after the answer, as one does that does not
  // read while it sends; the server may read and drop that or close.
  const std::string block(65536, 'x');
  std::string raw;
  size_t sent = 0, sent_at_answer = 0;
  bool answered = false;
  steady::time_point answered_at;
  const auto start = steady::now();
  while (seconds_since(start) < 60 && !(answered && seconds_since(answered_at) > 2)) {
    pollfd waiting{fd, static_cast<short>(POLLIN | (sent < body_size ? POLLOUT : 0)), 0};
    if (poll(&waiting, 1, 100) <= 0) continue;
    if (waiting.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) raw.append(buffer, static_cast<size_t>(n));
      if (!answered && answer_complete(raw)) {
        answered = true;
        answered_at = steady::now();
        sent_at_answer = sent;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    } else if (waiting.revents & POLLOUT) {
      const size_t piece = std::min(block.size(), body_size - sent);
      const ssize_t n = send(fd, block.data(), piece, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    }
  }
  ASSERT_TRUE(answered) << "after " << sent << " bytes of the body: " << raw.substr(0, 300);
  http_exchange parsed;
  parsed.raw = raw;
  parse_http_stream(parsed);
  ASSERT_FALSE(parsed.answers.empty()) << raw.substr(0, 300);
  const http_answer& refusal = parsed.answers[0];
  EXPECT_EQ(refusal.status, 401);
  EXPECT_EQ(refusal.body, R"({"error":"missing API key"})");
  EXPECT_EQ(header_value(refusal, "WWW-Authenticate"), "Bearer");
  EXPECT_LT(sent_at_answer, body_size) << "the answer came after the whole body";
  if (!sanitized_build()) {
    EXPECT_LE(process_status_number(pid, "VmHWM") - peak_before_kb, allowed_growth_kb);
    EXPECT_LE(resident_kb(pid) - before_kb, allowed_growth_kb);
  }
  EXPECT_EQ(run_quick_probes(server.process.port, {health_probe}), "");
}

// Routes are matched before the key is checked, so whatever a path holds reaches the matcher
// of a server that wants a key: a parameter's segment as long as the head may be, and paths of
// thousands of segments, are answered like any other.
TEST(Transport, LongPathsUnderAParameterAreMatchedBeforeTheKeyAndTheServerStaysUp) {
  const std::string scratch = make_temp_dir("velmora-transport-");
  ASSERT_TRUE(write_file(scratch + "/key", "transport-key-51c0\n"));
  running_server server({"-t", "1", "--request-path", "/:name", "--api-key-file", scratch + "/key"},
                        {}, scratch);
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;
  std::string segments;
  for (int i = 0; i < 20000; ++i) segments += "a/";
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      // The health route is open; its segment here ended the server once.
      {"28,000 bytes in the segment",
       bodiless_request("GET", "/" + std::string(28000, 'a') + "/health"), 200},
      {"60,000 bytes in the segment",
       bodiless_request("GET", "/" + std::string(60000, 'b') + "/health"), 200},
      {"20,000 segments", bodiless_request("GET", "/" + segments + "health"), 401},
      {"a long segment without the key",
       form_request("/" + std::string(28000, 'c') + "/load", {field("model", "x")}), 401},
      {"a head past its cap", bodiless_request("GET", "/" + std::string(70000, 'd') + "/health"),
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http_exchange got = exchange_request(port, c.request, 60);
    EXPECT_EQ(only_answer(got).status, c.status) << got.raw.substr(0, 300);
    ASSERT_TRUE(server_alive(server.process)) << sanitizer_findings(server.process);
  }
  const http_answer health =
      only_answer(exchange_request(port, bodiless_request("GET", "/acme/health"), 60));
  EXPECT_EQ(health.status, 200);
  EXPECT_TRUE(is_health_body(health.body)) << health.body;
}

// Slow clients on one thread: each connection sends head at once and then trickle a byte every
// gap_s, until the server cuts it or run_s has passed since the crowd began.
struct slow_crowd {
  int count = 0;
  std::string head;
  std::string trickle;
  double gap_s = 0.5;
  double run_s = 10;
  std::vector<double> cut_after_s;  // per connection, from its connect; -1 while open
  int not_connected = 0;
};

void run_slow_crowd(int port, slow_crowd& crowd) {
  open_sockets sockets;
  std::vector<steady::time_point> opened;
  const auto start = steady::now();
  for (int i = 0; i < crowd.count; ++i) {
    const int fd = connect_to(port);
    crowd.not_connected += fd < 0;
    if (fd >= 0 && !crowd.head.empty()) send_bytes(fd, crowd.head);
    sockets.fds.push_back(fd);
    opened.push_back(steady::now());
  }
  crowd.cut_after_s.assign(crowd.count, -1);
  const auto cut = [&](int i) {
    crowd.cut_after_s[i] = seconds_since(opened[i]);
    close(sockets.fds[i]);
    sockets.fds[i] = -1;
  };
  size_t next = 0;
  auto next_byte_at = steady::now();
  int open = crowd.count - crowd.not_connected;
  while (open > 0 && seconds_since(start) < crowd.run_s) {
    std::vector<pollfd> waiting;
    std::vector<int> index;
    for (int i = 0; i < crowd.count; ++i) {
      if (sockets.fds[i] < 0) continue;
      waiting.push_back({sockets.fds[i], POLLIN, 0});
      index.push_back(i);
    }
    if (poll(waiting.data(), waiting.size(), 50) > 0) {
      for (size_t k = 0; k < waiting.size(); ++k) {
        if (waiting[k].revents == 0) continue;
        // Whatever comes back, an answer or a close, the server has stopped waiting for the
        // request; the connection counts as cut once it is closed.
        char buffer[4096];
        const ssize_t n = recv(waiting[k].fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
        cut(index[k]);
        --open;
      }
    }
    if (steady::now() < next_byte_at || next >= crowd.trickle.size()) continue;
    for (int i = 0; i < crowd.count; ++i) {
      if (sockets.fds[i] < 0) continue;
      if (send(sockets.fds[i], &crowd.trickle[next], 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) {
        cut(i);
        --open;
      }
    }
    ++next;
    next_byte_at += std::chrono::milliseconds(static_cast<int>(crowd.gap_s * 1000));
  }
}

// Requests that depart from HTTP/1.1 as RFC 9112 has it, byte for byte, with the key set: each
// row the status it gets and why. A body whose length two servers could read differently (a
// proxy in front and this one) is refused and its connection closed; a target in absolute
// form is understood, its host taking the place of the Host line; the key comes as a WebSocket
// subprotocol to the live route only.
TEST(Transport, DeparturesFromHttp11AreRefusedOrUnderstoodAsRfc9112Says) {
  const std::string scratch = make_temp_dir("velmora-departures-");
  const std::string key = "departures-key";
  ASSERT_TRUE(write_file(scratch + "/key", key + "\n"));
  running_server server({"--api-key-file", scratch + "/key"}, {}, scratch);
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const std::string auth = "Authorization: Bearer " + key + "\r\n";
  const std::string close = "Connection: close\r\n";
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: velmora-live, bearer." +
      key + "\r\n";
  const struct {
    const char* why;
    std::string request;
    int status;
    const char* body_start;  // of the answer; empty: not checked
  } cases[] = {
      {"chunked alone: the one coding there is",
       "POST /inference HTTP/1.1\r\n" + host + auth + close +
           "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       200, R"({"error":"no 'file' field in the request"})"},
      {"chunked not last, beside a Content-Length that another server would take",
       "POST /inference HTTP/1.1\r\n" + host + auth + close +
           "Transfer-Encoding: chunked, identity\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       400, ""},
      {"chunked not last",
       "POST /inference HTTP/1.1\r\n" + host + auth + close +
           "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
       400, ""},
      {"a coding this server does not decode",
       "POST /inference HTTP/1.1\r\n" + host + auth + close +
           "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       501, R"({"error":"transfer coding not implemented"})"},
      {"chunked twice",
       "POST /inference HTTP/1.1\r\n" + host + auth + close +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, ""},
      {"chunked beside a Content-Length",
       "POST /inference HTTP/1.1\r\n" + host + auth + close +
           "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       400, ""},
      {"two Host lines",
       "GET /health HTTP/1.1\r\n" + host + "Host: elsewhere.example\r\n" + close + "\r\n", 400, ""},
      {"absolute form", "GET http://127.0.0.1/health HTTP/1.1\r\n" + host + close + "\r\n", 200,
       R"({"status":"ok",)"},
      {"absolute form, its host in place of the Host line's",
       "GET HTTP://127.0.0.1:1/health?probe=1 HTTP/1.1\r\nHost: elsewhere.example\r\n" + close +
           "\r\n",
       200, R"({"status":"ok",)"},
      {"absolute form naming another host for a reload",
       "POST http://elsewhere.example/load HTTP/1.1\r\n" + host + auth + close +
           "Content-Length: 0\r\n\r\n",
       403, R"({"error":"model reload for another host name refused"})"},
      {"absolute form with user information",
       "GET http://user@127.0.0.1/health HTTP/1.1\r\n" + host + close + "\r\n", 400, ""},
      {"absolute form without a host", "GET http:///health HTTP/1.1\r\n" + host + close + "\r\n",
       400, ""},
      {"the key as a subprotocol, to a plain route",
       "GET /metrics HTTP/1.1\r\n" + host + upgrade + "\r\n", 401,
       R"({"error":"missing API key"})"},
      {"the key as a subprotocol, to the inference route",
       "POST /inference HTTP/1.1\r\n" + host + upgrade + "Content-Length: 0\r\n\r\n", 401,
       R"({"error":"missing API key"})"},
      {"the key as a header, to a plain route",
       "GET /metrics HTTP/1.1\r\n" + host + auth + close + "\r\n", 200, "# HELP"},
      {"the key as a subprotocol, to the live route",
       "GET /live HTTP/1.1\r\n" + host + upgrade + "\r\n", 101, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const http_exchange got = exchange_request(server.process.port, c.request, 30, 5);
    ASSERT_FALSE(got.answers.empty()) << describe(got);
    const http_answer& answer = got.answers.front();
    EXPECT_EQ(answer.status, c.status) << describe(got);
    EXPECT_EQ(answer.body.rfind(c.body_start, 0), 0u) << answer.body;
    if (c.status == 400 || c.status == 501) {
      EXPECT_EQ(got.answers.size(), 1u) << "the connection closes after the refusal";
    }
  }
}

TEST(Transport, CrowdsOfSlowClientsAreCutOnTimeWhileThePageAndHealthAnswerWithinASecond) {
  // More connections than the thread pool of old had threads (max_queue + 1 + max(32, cores));
  // nearly as many as the server may open files; and heads of uploads that never send a byte
  // of their body.
  constexpr int timeout_s = 5;
  constexpr double latest_cut_s = timeout_s + 2;
  const std::string post_head =
      "POST /inference HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: 1000\r\n\r\n";
  const struct {
    const char* name;
    rlim_t open_files;  // the server's limit; 0: this process's
    int count;
    std::string head;     // sent at once
    std::string trickle;  // then a byte every half second
  } cases[] = {
      {"a request a byte at a time", 0, 150, "", bodiless_request("GET", "/health")},
      {"at 256 open files", 256, 200, "", bodiless_request("GET", "/health")},
      {"a head whose body never comes", 0, 200, post_head, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const rlim_t own_limit = open_file_limit();
    if (c.open_files > 0 && !set_open_file_limit(c.open_files)) {
      ADD_FAILURE() << "cannot set the limit of open files to " << c.open_files;
      continue;
    }
    running_server server({"-t", "1", "--request-timeout", std::to_string(timeout_s)});
    ASSERT_TRUE(set_open_file_limit(own_limit));
    ASSERT_TRUE(server.started) << server_stderr(server.process);
    const int port = server.process.port;
    if (c.open_files > 0) {
      ASSERT_EQ(open_file_limit_of(server.process.pid), static_cast<long>(c.open_files));
    }

    std::atomic<bool> stop{false};
    auto problems = std::async(std::launch::async, [&] {
      return probe_until(port, {page_probe, health_probe}, stop);
    });
    slow_crowd crowd;
    crowd.count = c.count;
    crowd.head = c.head;
    crowd.trickle = c.trickle;
    run_slow_crowd(port, crowd);
    stop = true;
    EXPECT_EQ(problems.get(), "");

    EXPECT_EQ(crowd.not_connected, 0);
    int on_time = 0;
    std::string late;
    for (const double cut : crowd.cut_after_s) {
      const bool right = cut >= timeout_s - 0.5 && cut <= latest_cut_s;
      on_time += right;
      if (!right && late.size() < 200) late += std::to_string(cut) + " ";
    }
    EXPECT_EQ(on_time, c.count) << "cut after (s; -1: still open): " << late;
  }
}

TEST(Transport, APostWithNeitherLengthNorChunksHasAnEmptyBodyAndIsAnsweredAtOnce) {
  running_server server({"-t", "1"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;
  const std::string head =
      "POST /inference HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: multipart/form-data; boundary=b\r\n";
  const http_exchange empty = exchange_request(port, head + "Content-Length: 0\r\n\r\n", 30);
  ASSERT_NE(only_answer(empty).status, 0) << describe(empty);

  const auto start = steady::now();
  const http_exchange got = exchange_request(port, head + "\r\n", 5);
  const double took = seconds_since(start);
  EXPECT_EQ(only_answer(got).status, only_answer(empty).status) << describe(got);
  EXPECT_EQ(only_answer(got).body, only_answer(empty).body);
  EXPECT_LT(took, quick_answer_s);
}

// Whether the server turns an engine request away for a full queue within limit_s. The probe
// asks before it sends its body ("Expect: 100-continue") and never sends it, so that it never
// joins the queue itself.
bool queue_full_within(int port, int limit_s) {
  const std::string head =
      "POST /inference HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Expect: 100-continue\r\n"
      "Content-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: 5000\r\n\r\n";
  const auto start = steady::now();
  while (seconds_since(start) < limit_s) {
    const int fd = connect_to(port);
    if (fd < 0) return false;
    send_bytes(fd, head);
    std::string raw;
    const auto asked = steady::now();
    while (raw.find("\r\n\r\n") == std::string::npos && seconds_since(asked) < 2) {
      pollfd waiting{fd, POLLIN, 0};
      if (poll(&waiting, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      raw.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (raw.compare(0, 12, "HTTP/1.1 503") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(Transport, AClientThatLeavesDuringItsTranscriptionFreesTheEngine) {
  running_server server({"-t", "2"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;

  // The time of a three-second clip on an idle engine, the second time (the first warms up).
  const std::string clip_request = form_request(
      "/inference",
      {file_part(read_file(librivox_clip_named("0880").path), "clip.wav", "audio/wav")});
  http_answer idle_answer;
  double idle_s = 0;
  for (int i = 0; i < 2; ++i) {
    const auto start = steady::now();
    idle_answer = only_answer(exchange_request(port, clip_request, 300));
    idle_s = seconds_since(start);
    ASSERT_EQ(idle_answer.status, 200) << idle_answer.body;
  }

  // About three minutes of speech, left a moment after its run began.
  std::string transcript;
  const std::string long_request = form_request(
      "/inference", {file_part(joined_speech(7, transcript), "abandoned.wav", "audio/wav")});
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  open_sockets guard{{fd}};
  ASSERT_TRUE(send_bytes(fd, long_request));
  ASSERT_TRUE(
      wait_for_output(server.process, "Running velmora inference on abandoned.wav", false, 300));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  close(fd);
  guard.fds.clear();

  const double allowed_s = idle_s * 3 + 2;
  const auto start = steady::now();
  const http_exchange got = exchange_request(port, clip_request, static_cast<int>(allowed_s) + 5);
  const double took = seconds_since(start);
  EXPECT_EQ(only_answer(got).status, 200) << describe(got);
  EXPECT_EQ(only_answer(got).body, idle_answer.body);
  EXPECT_LE(took, allowed_s) << "the clip took " << idle_s << " s on an idle engine";
}

TEST(Transport, AClientThatLeavesWhileQueuedIsNeverRun) {
  // In arrival order, so that the running file does not pause for the shorter one that waits.
  running_server server({"-t", "2", "--max-queue", "1", "--arrival-order"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;

  // Long enough to outlast the second request's upload and the check that it waits, on a
  // loaded machine too.
  long_transcription running;
  running.filename = "running.wav";
  running.rounds = 5;
  ASSERT_TRUE(start_long_transcription(server.process, running));

  std::string transcript;
  const std::string queued_request = form_request(
      "/inference", {file_part(joined_speech(2, transcript), "queued.wav", "audio/wav")});
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  open_sockets guard{{fd}};
  ASSERT_TRUE(send_bytes(fd, queued_request));
  // The running request and this one fill a queue of one waiting place.
  ASSERT_TRUE(queue_full_within(port, 60)) << "the second request never waited in the queue";
  EXPECT_EQ(running.answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the running transcription ended before the second one left";
  close(fd);
  guard.fds.clear();

  const http_answer first = only_answer(running.answer.get());
  EXPECT_EQ(first.status, 200) << first.body.substr(0, 300);
  EXPECT_GE(word_match_ratio(words_of(running.transcript), words_of(first.body)), min_word_match);
  // The queue runs in order: once a request posted after the one that left has its answer,
  // that one would have run before it.
  const http_exchange after = exchange_request(
      port, form_request("/inference", {file_part(short_speech(), "after.wav", "audio/wav")}), 300);
  EXPECT_EQ(only_answer(after).status, 200) << describe(after);
  EXPECT_EQ(server_stdout(server.process).find("Running velmora inference on queued.wav"),
            std::string::npos)
      << server_stdout(server.process) << server_stderr(server.process);
}

TEST(Drain, SigtermLetsTheTranscriptionsInFlightFinishAndRefusesNewConnections) {
  running_server server({"-t", "2", "--max-queue", "2", "--drain-timeout", "300"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;

  // One runs and two wait.
  long_transcription jobs[3];
  for (int i = 0; i < 3; ++i) {
    jobs[i].rounds = 1;
    jobs[i].filename = "drain-" + std::to_string(i + 1) + ".wav";
  }
  ASSERT_TRUE(start_long_transcription(server.process, jobs[0]));
  post_long_transcription(port, jobs[1]);
  post_long_transcription(port, jobs[2]);
  ASSERT_TRUE(queue_full_within(port, 60)) << "the other two never waited in the queue";

  ASSERT_EQ(kill(server.process.pid, SIGTERM), 0);
  // The three, and the last probe of the queue when its refusal is still being sent.
  const std::string draining = "velmora server draining: no new connections, up to 300 s for ";
  ASSERT_TRUE(wait_for_output(server.process, " requests in flight\n", false, 10))
      << server_stdout(server.process);
  const std::string out = server_stdout(server.process);
  const size_t at = out.find(draining);
  ASSERT_NE(at, std::string::npos) << out;
  const int in_flight = std::atoi(out.c_str() + at + draining.size());
  EXPECT_TRUE(in_flight == 3 || in_flight == 4) << out;
  const http_exchange late = exchange_request(port, bodiless_request("GET", "/health"), 5);
  EXPECT_TRUE(!late.connected || (!late.timed_out && late.raw.empty())) << describe(late);
  EXPECT_EQ(jobs[2].answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the drain was over before the late client came";

  for (long_transcription& job : jobs) {
    SCOPED_TRACE(job.filename);
    const http_exchange got = job.answer.get();
    EXPECT_EQ(only_answer(got).status, 200) << describe(got);
    EXPECT_GE(word_match_ratio(words_of(job.transcript), words_of(only_answer(got).body)),
              min_word_match);
  }
  ASSERT_TRUE(wait_for_server_exit(server.process, 60));
  server.started = false;  // it has ended, as it should
  EXPECT_EQ(server.process.exit_status, 0) << "signal " << server.process.signal;
  // What finished counts the probe too when its head had begun to arrive before the signal.
  const std::string end = server_stdout(server.process);
  const std::string drained = "velmora server drained: ";
  const size_t end_at = end.find(drained);
  ASSERT_NE(end_at, std::string::npos) << end;
  const int finished = std::atoi(end.c_str() + end_at + drained.size());
  EXPECT_TRUE(finished == 3 || finished == 4) << end;
  EXPECT_NE(end.find(" requests finished, 0 cut off\n", end_at), std::string::npos) << end;
}

// What the drain's end cuts off is logged as cut off, not as a client that left, and counted so
// in the drain's last line: a stream whose head went out, and a plain answer that never began.
TEST(Drain, AtItsEndWhatStillRunsIsCutLoggedSoAndTheServerExitsInOrder) {
  const struct {
    const char* name;
    bool streamed;
    const char* status;  // in the log line
  } cases[] = {{"stream", true, "200"}, {"plain answer", false, "444"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    running_server server({"-t", "2", "--drain-timeout", "1"});
    ASSERT_TRUE(server.started) << server_stderr(server.process);
    std::string transcript;
    std::vector<form_part> parts = {
        file_part(joined_speech(6, transcript), "drained.wav", "audio/wav")};
    if (c.streamed) parts.push_back(field("stream", "true"));
    const std::string request =
        with_header(form_request("/inference", parts), "X-Request-Id: drain-cut");
    auto answer = std::async(std::launch::async,
                             [&] { return exchange_request(server.process.port, request, 120); });
    ASSERT_TRUE(
        wait_for_output(server.process, "Running velmora inference on drained.wav", false, 120));

    const auto start = steady::now();
    ASSERT_EQ(kill(server.process.pid, SIGTERM), 0);
    ASSERT_TRUE(wait_for_server_exit(server.process, 30)) << server_stdout(server.process);
    server.started = false;
    EXPECT_EQ(server.process.exit_status, 0);
    // The drain's second, the engine's abort and the model's release, not the minutes of speech
    // nor the ten seconds that the listener gives what it has cut to end.
    EXPECT_LT(seconds_since(start), 9.0);
    EXPECT_NE(server_stdout(server.process)
                  .find("velmora server drained: 0 requests finished, 1 cut off"),
              std::string::npos)
        << server_stdout(server.process);
    const std::string log = server_stderr(server.process);
    EXPECT_TRUE(std::regex_search(
        log, std::regex(std::string(" id=drain-cut client=\\S+ POST /inference status=") +
                        c.status + " bytes=\\d+ time=\\S+ outcome=cut ")))
        << log;
    const http_exchange got = answer.get();
    if (c.streamed) {
      // What the client got is a stream that began and then stopped: no last event.
      EXPECT_NE(got.raw.find("text/event-stream"), std::string::npos) << got.raw.substr(0, 300);
      EXPECT_EQ(got.raw.find("transcript.text.done"), std::string::npos);
    } else {
      EXPECT_EQ(got.raw, "") << "an answer to what was cut off";
    }
  }
}

TEST(Drain, ASecondSigtermEndsTheProcessAtOnce) {
  running_server server({"-t", "2", "--drain-timeout", "300"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  long_transcription job;
  job.rounds = 6;  // minutes of speech: a drain that waited for it would last a while
  ASSERT_TRUE(start_long_transcription(server.process, job));

  ASSERT_EQ(kill(server.process.pid, SIGTERM), 0);
  ASSERT_TRUE(wait_for_output(server.process, "velmora server draining: ", false, 10))
      << server_stdout(server.process);
  ASSERT_EQ(kill(server.process.pid, SIGTERM), 0);
  ASSERT_TRUE(wait_for_server_exit(server.process, 2)) << "still running 2 s after the second";
  server.started = false;  // it has ended, as it should
  EXPECT_TRUE(server.process.exit_status > 0 || server.process.signal != 0)
      << "exit status " << server.process.exit_status;
  job.answer.wait();
}

TEST(Transport, TwoThousandIdleKeptConnectionsHoldNoThread) {
  constexpr int count = 2000;
  if (open_file_limit() < count + 200 && !set_open_file_limit(count + 200)) {
    GTEST_SKIP() << "the hard limit of open files is below " << count + 200;
  }
  running_server server({"-t", "1"});  // inherits the limit, as it would from its supervisor
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;
  const pid_t pid = server.process.pid;
  // Requests side by side first, so that threads the server starts on demand are there.
  for (const http_exchange& got :
       exchange_together(port, bodiless_request("GET", "/health"), 50, 30)) {
    ASSERT_EQ(only_answer(got).status, 200) << describe(got);
  }
  const long threads_before = process_status_number(pid, "Threads");
  ASSERT_GT(threads_before, 0);

  // Each connection asks once, keeping the connection, and then stays silent: the server
  // closes them after five idle seconds, so everything is measured well within those.
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  open_sockets sockets;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    sockets.fds.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const int r = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }
  std::vector<bool> sent(count, false), done(count, false);
  std::vector<std::string> raw(count);
  int answered = 0, waiting_for = count;
  const auto start = steady::now();
  while (waiting_for > 0 && seconds_since(start) < 4) {
    std::vector<pollfd> waiting;
    std::vector<int> index;
    for (int i = 0; i < count; ++i) {
      if (done[i]) continue;
      waiting.push_back({sockets.fds[i], static_cast<short>(sent[i] ? POLLIN : POLLOUT), 0});
      index.push_back(i);
    }
    if (poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    for (size_t k = 0; k < waiting.size(); ++k) {
      const int i = index[k];
      if (waiting[k].revents == 0) continue;
      if (!sent[i]) {
        sent[i] = send(sockets.fds[i], request.data(), request.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(request.size());
        done[i] = !sent[i];
      } else {
        char buffer[4096];
        const ssize_t n = recv(sockets.fds[i], buffer, sizeof buffer, 0);
        if (n > 0) raw[i].append(buffer, static_cast<size_t>(n));
        done[i] = n <= 0 || answer_complete(raw[i]);
        if (done[i] && n > 0) {
          http_exchange parsed;
          parsed.raw = raw[i];
          parse_http_stream(parsed);
          const http_answer a = only_answer(parsed);
          answered +=
              a.status == 200 && is_health_body(a.body) && header_value(a, "Connection") != "close";
        }
      }
      waiting_for -= done[i];
    }
  }
  const double answered_after_s = seconds_since(start);
  const long threads_idle = process_status_number(pid, "Threads");
  const std::string probe = run_quick_probes(port, {health_probe});
  int still_open = 0;
  for (int fd : sockets.fds) still_open += !closed_by_server(fd);
  const double measured_after_s = seconds_since(start);

  EXPECT_EQ(answered, count) << "answered and kept within " << answered_after_s << " s";
  EXPECT_EQ(still_open, count) << "measured " << measured_after_s << " s after the first connect";
  EXPECT_LE(threads_idle, threads_before + 4) << "threads before: " << threads_before;
  EXPECT_EQ(probe, "");

  // And the server lets them go after its keep-alive time.
  int let_go = 0;
  const auto idle_since = steady::now();
  while (let_go < count && seconds_since(idle_since) < 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    let_go = 0;
    for (int fd : sockets.fds) let_go += closed_by_server(fd);
  }
  EXPECT_EQ(let_go, count) << "connections still open " << seconds_since(start)
                           << " s after the first connect";
}

// Reads what the server sends on fd until it closes the connection or limit_s passes.
http_exchange read_until_close(int fd, int limit_s) {
  http_exchange got;
  got.connected = true;
  const auto start = steady::now();
  char buffer[65536];
  for (;;) {
    if (seconds_since(start) > limit_s) {
      got.timed_out = true;
      break;
    }
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.raw.append(buffer, static_cast<size_t>(n));
  }
  parse_http_stream(got);
  return got;
}

TEST(Transport, PipelinedRequestsOnOneKeptConnectionAreAnsweredInOrder) {
  const std::string scratch = make_temp_dir("velmora-transport-");
  ASSERT_TRUE(write_file(scratch + "/static.txt", "static file\n"));
  running_server server({"-t", "1", "--public", scratch}, {}, scratch);
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;
  const std::string upload =
      form_request("/inference", {file_part(short_speech(), "short.wav", "audio/wav")});
  const http_answer alone = only_answer(exchange_request(port, upload, 300));
  ASSERT_EQ(alone.status, 200) << alone.body;

  // As many as one connection may carry; a body amid them, and the last closes.
  const struct {
    std::string request;
    std::string body;
  } in_order[] = {
      {kept_open(bodiless_request("GET", "/health")), health_start},
      {kept_open(upload), alone.body},
      {kept_open(bodiless_request("GET", "/static.txt")), "static file\n"},
      {kept_open(bodiless_request("OPTIONS", "/inference")), ""},
      {bodiless_request("GET", "/health"), health_start},
  };
  std::string all;
  for (const auto& r : in_order) all += r.request;
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  open_sockets guard{{fd}};
  ASSERT_TRUE(send_bytes(fd, all));
  const http_exchange got = read_until_close(fd, 120);
  ASSERT_TRUE(got.valid) << describe(got);
  ASSERT_EQ(got.answers.size(), std::size(in_order)) << got.raw.substr(0, 2000);
  for (size_t i = 0; i < std::size(in_order); ++i) {
    SCOPED_TRACE("answer " + std::to_string(i + 1));
    EXPECT_EQ(got.answers[i].status, 200);
    if (in_order[i].body == health_start) {
      EXPECT_TRUE(is_health_body(got.answers[i].body)) << got.answers[i].body;
    } else {
      EXPECT_EQ(got.answers[i].body, in_order[i].body);
    }
    if (i + 1 < std::size(in_order)) {
      EXPECT_NE(header_value(got.answers[i], "Connection"), "close");
    }
  }
}

}  // namespace
