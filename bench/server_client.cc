// The client side of the server benchmarks: times transcription requests, measures the rate
// of small requests, keeps a transcription running in the background, and puts a concurrent
// load of transcriptions on a server or a cluster's front, and holds idle keep-alive
// connections open. Loopback only.
//   server_client request PORT FILE REPEAT    median wall seconds of a transcription request
//   server_client rate PORT METHOD PATH REQUESTS CONCURRENCY    requests per second
//   server_client busy PORT FILE SECONDS    posts FILE again and again for at most SECONDS
//   server_client load PORT CLIENTS REQUESTS FILE...    wall seconds of REQUESTS transcriptions
//       from CLIENTS at once, request i posting the (i mod count)-th FILE
//   server_client percentile PORT FILE REPEAT P    P-th percentile of the request's wall seconds
//   server_client spread PORT CLIENTS REQUESTS FILE    requests per second, median and 95th
//       percentile wall seconds of REQUESTS transcriptions of FILE from CLIENTS at once
//   server_client idle PORT PID CONNECTIONS    resident kB and threads of the server PID, then
//       the same with CONNECTIONS keep-alive connections open that each had one GET /health,
//       and how many of them were answered and still open then (the descriptor limit must
//       allow CONNECTIONS)
// Every request is a fresh connection, as curl makes them, but those of idle.
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::string file_content(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// A client of its own per request: without keep-alive each request has a fresh connection.
httplib::Result send(int port, const std::string& method, const std::string& path,
                     const httplib::MultipartFormDataItems* form, int limit_s) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(limit_s, 0);
  client.set_write_timeout(limit_s, 0);
  if (form != nullptr) return client.Post(path.c_str(), *form);
  if (method == "HEAD") return client.Head(path.c_str());
  if (method == "OPTIONS") return client.Options(path.c_str());
  return client.Get(path.c_str());
}

bool answered(const httplib::Result& got) { return got && got->status == 200; }

httplib::MultipartFormDataItems transcription_form(const std::string& path) {
  return {{"file", file_content(path), "audio.wav", "audio/wav"},
          {"response_format", "json", "", ""}};
}

// The times of repeat transcriptions of path, one after another, sorted; false (with a line
// on stderr) when one is not answered.
bool sorted_request_times(int port, const std::string& path, int repeat,
                          std::vector<double>& times) {
  const httplib::MultipartFormDataItems form = transcription_form(path);
  for (int i = 0; i < repeat; ++i) {
    const auto start = clock_type::now();
    const httplib::Result got = send(port, "POST", "/inference", &form, 3600);
    times.push_back(seconds_since(start));
    if (!answered(got)) {
      std::fprintf(
          stderr, "server_client: request failed: %s\n",
          got ? got->body.substr(0, 200).c_str() : httplib::to_string(got.error()).c_str());
      return false;
    }
  }
  std::sort(times.begin(), times.end());
  return true;
}

int time_requests(int port, const std::string& path, int repeat) {
  std::vector<double> times;
  if (!sorted_request_times(port, path, repeat, times)) return 1;
  std::printf("%.4f\n", times[times.size() / 2]);
  return 0;
}

int measure_rate(int port, const std::string& method, const std::string& path, int requests,
                 int concurrency) {
  std::atomic<int> next{0}, failed{0};
  const auto start = clock_type::now();
  std::vector<std::thread> workers;
  for (int k = 0; k < concurrency; ++k) {
    workers.emplace_back([&] {
      while (next++ < requests) {
        if (!answered(send(port, method, path, nullptr, 60))) ++failed;
      }
    });
  }
  for (std::thread& t : workers) t.join();
  const double elapsed = seconds_since(start);
  if (failed > 0) {
    std::fprintf(stderr, "server_client: %d of %d requests failed\n", failed.load(), requests);
    return 1;
  }
  std::printf("%.1f\n", requests / elapsed);
  return 0;
}

// Transcriptions from clients at once, request i posting the (i mod count)-th form: the wall
// time of the whole load and of each request (in no order); false when one is not answered.
bool concurrent_times(int port, int clients, int requests,
                      const std::vector<httplib::MultipartFormDataItems>& forms, double& elapsed,
                      std::vector<double>& times) {
  std::atomic<int> next{0}, failed{0};
  times.assign(requests, 0.0);
  const auto start = clock_type::now();
  std::vector<std::thread> workers;
  for (int k = 0; k < clients; ++k) {
    workers.emplace_back([&] {
      for (int i = next++; i < requests; i = next++) {
        const auto sent = clock_type::now();
        if (!answered(send(port, "POST", "/inference", &forms[i % forms.size()], 3600))) ++failed;
        times[i] = seconds_since(sent);
      }
    });
  }
  for (std::thread& t : workers) t.join();
  elapsed = seconds_since(start);
  if (failed > 0) {
    std::fprintf(stderr, "server_client: %d of %d requests failed\n", failed.load(), requests);
    return false;
  }
  return true;
}

int run_load(int port, int clients, int requests, const std::vector<std::string>& paths) {
  std::vector<httplib::MultipartFormDataItems> forms;
  for (const std::string& path : paths) forms.push_back(transcription_form(path));
  double elapsed = 0;
  std::vector<double> times;
  if (!concurrent_times(port, clients, requests, forms, elapsed, times)) return 1;
  std::printf("%.4f\n", elapsed);
  return 0;
}

// Nearest-rank percentile of sorted times.
double nearest_rank(const std::vector<double>& sorted, double percentile) {
  const size_t rank = static_cast<size_t>(std::ceil(percentile / 100.0 * sorted.size()));
  return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
}

// Of requests made one after another.
int time_percentile(int port, const std::string& path, int repeat, double percentile) {
  std::vector<double> times;
  if (!sorted_request_times(port, path, repeat, times)) return 1;
  std::printf("%.4f\n", nearest_rank(times, percentile));
  return 0;
}

// Each request waits for the ones ahead of it at the server, so its wall time tells how
// evenly the server shares out a queue that it cannot serve at once.
int time_spread(int port, int clients, int requests, const std::string& path) {
  double elapsed = 0;
  std::vector<double> times;
  if (!concurrent_times(port, clients, requests, {transcription_form(path)}, elapsed, times)) {
    return 1;
  }
  std::sort(times.begin(), times.end());
  std::printf("%.4f %.4f %.4f\n", requests / elapsed, nearest_rank(times, 50),
              nearest_rank(times, 95));
  return 0;
}

int keep_busy(int port, const std::string& path, int seconds) {
  const httplib::MultipartFormDataItems form = transcription_form(path);
  const auto start = clock_type::now();
  int done = 0;
  while (seconds_since(start) < seconds) {
    if (!answered(send(port, "POST", "/inference", &form, 3600))) return 1;
    ++done;
  }
  std::fprintf(stderr, "server_client: %d background transcriptions\n", done);
  return 0;
}

// What /proc tells of a process: resident kB and threads; zeros when it is gone.
struct process_size {
  long resident_kb = 0;
  long threads = 0;
};

process_size size_of(int pid) {
  process_size size;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> size.resident_kb;
    if (key == "Threads:") status >> size.threads;
    status.ignore(1 << 16, '\n');
  }
  return size;
}

// One keep-alive connection of the idle load: its request goes out once the connection is
// made, and it counts as answered when a whole 200 answer has come back.
struct idle_connection {
  int fd = -1;
  bool sent = false;
  bool answered = false;
  bool closed = false;
  std::string got;
};

bool whole_answer(const std::string& got) {
  const size_t head_end = got.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::string head = got.substr(0, head_end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t field = head.find("\r\ncontent-length:");
  const size_t length = field == std::string::npos ? 0 : std::atol(head.c_str() + field + 18);
  return got.size() >= head_end + 4 + length;
}

bool open_idle_connection(int port, idle_connection& connection) {
  connection.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (connection.fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(connection.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
         errno == EINPROGRESS;
}

// Reads what the server has sent or whether it has closed; the request goes out once.
void serve_idle_connection(idle_connection& connection, short events) {
  static const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if ((events & POLLOUT) && !connection.sent) {
    connection.sent = ::send(connection.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(request.size());
    if (!connection.sent) connection.closed = true;
  }
  if (events & (POLLIN | POLLHUP | POLLERR)) {
    char buffer[4096];
    const ssize_t n = recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) connection.got.append(buffer, n);
    if (n == 0 || (n < 0 && errno != EAGAIN)) connection.closed = true;
    connection.answered = connection.answered || (connection.got.rfind("HTTP/1.1 200", 0) == 0 &&
                                                  whole_answer(connection.got));
  }
}

// The server is sampled when every connection is answered, or three seconds after the first
// answer at the latest: within the five seconds that a server may keep an idle keep-alive
// connection, so that the connections answered first are still open.
int hold_idle_connections(int port, int pid, int count) {
  const process_size idle = size_of(pid);
  std::vector<idle_connection> connections(count);
  for (idle_connection& connection : connections) {
    if (!open_idle_connection(port, connection)) {
      std::fprintf(stderr, "server_client: connect: %s\n", std::strerror(errno));
      return 1;
    }
  }
  const auto start = clock_type::now();
  double first_answer = -1;
  int answered = 0;
  std::vector<pollfd> waiting;
  std::vector<idle_connection*> owners;
  for (;;) {
    const double now = seconds_since(start);
    if (answered == count || (first_answer >= 0 && now > first_answer + 3) || now > 10) break;
    waiting.clear();
    owners.clear();
    for (idle_connection& connection : connections) {
      if (connection.answered || connection.closed) continue;
      waiting.push_back({connection.fd, static_cast<short>(connection.sent ? POLLIN : POLLOUT), 0});
      owners.push_back(&connection);
    }
    if (waiting.empty() || poll(waiting.data(), waiting.size(), 50) < 0) break;
    for (size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].revents == 0) continue;
      const bool was_answered = owners[k]->answered;
      serve_idle_connection(*owners[k], waiting[k].revents);
      if (owners[k]->answered && !was_answered) ++answered;
    }
    if (answered > 0 && first_answer < 0) first_answer = seconds_since(start);
  }
  const process_size loaded = size_of(pid);
  int open = 0;
  for (idle_connection& connection : connections) {
    char byte;
    const ssize_t n = recv(connection.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (!connection.closed && (n > 0 || (n < 0 && errno == EAGAIN))) ++open;
    close(connection.fd);
  }
  std::printf("%ld %ld %d %d %ld %ld\n", idle.resident_kb, idle.threads, answered, open,
              loaded.resident_kb, loaded.threads);
  return idle.threads > 0 && loaded.threads > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "request" && argc == 5) {
    return time_requests(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
  }
  if (mode == "rate" && argc == 7) {
    return measure_rate(std::atoi(argv[2]), argv[3], argv[4], std::atoi(argv[5]),
                        std::atoi(argv[6]));
  }
  if (mode == "busy" && argc == 5) {
    return keep_busy(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
  }
  if (mode == "load" && argc >= 6) {
    return run_load(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                    std::vector<std::string>(argv + 5, argv + argc));
  }
  if (mode == "percentile" && argc == 6) {
    return time_percentile(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atof(argv[5]));
  }
  if (mode == "spread" && argc == 6) {
    return time_spread(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  }
  if (mode == "idle" && argc == 5) {
    return hold_idle_connections(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  std::fprintf(stderr,
               "usage: server_client request PORT FILE REPEAT\n"
               "       server_client rate PORT METHOD PATH REQUESTS CONCURRENCY\n"
               "       server_client busy PORT FILE SECONDS\n"
               "       server_client load PORT CLIENTS REQUESTS FILE...\n"
               "       server_client percentile PORT FILE REPEAT P\n"
               "       server_client spread PORT CLIENTS REQUESTS FILE\n"
               "       server_client idle PORT PID CONNECTIONS\n");
  return 2;
}
