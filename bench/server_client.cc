// The client side of the server benchmarks: times transcription requests, measures the rate
// of small requests, keeps a transcription running in the background, and puts a concurrent
// load of transcriptions on a server or a cluster's front. Loopback only.
//   server_client request PORT FILE REPEAT    median wall seconds of a transcription request
//   server_client rate PORT METHOD PATH REQUESTS CONCURRENCY    requests per second
//   server_client busy PORT FILE SECONDS    posts FILE again and again for at most SECONDS
//   server_client load PORT CLIENTS REQUESTS FILE...    wall seconds of REQUESTS transcriptions
//       from CLIENTS at once, request i posting the (i mod count)-th FILE
//   server_client percentile PORT FILE REPEAT P    P-th percentile of the request's wall seconds
// Every request is a fresh connection, as curl makes them.
#include <httplib.h>

#include <algorithm>
#include <atomic>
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
      std::fprintf(stderr, "server_client: request failed: %s\n",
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

int run_load(int port, int clients, int requests, const std::vector<std::string>& paths) {
  std::vector<httplib::MultipartFormDataItems> forms;
  for (const std::string& path : paths) forms.push_back(transcription_form(path));
  std::atomic<int> next{0}, failed{0};
  const auto start = clock_type::now();
  std::vector<std::thread> workers;
  for (int k = 0; k < clients; ++k) {
    workers.emplace_back([&] {
      for (int i = next++; i < requests; i = next++) {
        if (!answered(send(port, "POST", "/inference", &forms[i % forms.size()], 3600))) ++failed;
      }
    });
  }
  for (std::thread& t : workers) t.join();
  const double elapsed = seconds_since(start);
  if (failed > 0) {
    std::fprintf(stderr, "server_client: %d of %d requests failed\n", failed.load(), requests);
    return 1;
  }
  std::printf("%.4f\n", elapsed);
  return 0;
}

// Nearest-rank percentile of requests made one after another.
int time_percentile(int port, const std::string& path, int repeat, double percentile) {
  std::vector<double> times;
  if (!sorted_request_times(port, path, repeat, times)) return 1;
  const size_t rank = static_cast<size_t>(std::ceil(percentile / 100.0 * times.size()));
  std::printf("%.4f\n", times[std::min(times.size(), std::max<size_t>(rank, 1)) - 1]);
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
  std::fprintf(stderr,
               "usage: server_client request PORT FILE REPEAT\n"
               "       server_client rate PORT METHOD PATH REQUESTS CONCURRENCY\n"
               "       server_client busy PORT FILE SECONDS\n"
               "       server_client load PORT CLIENTS REQUESTS FILE...\n"
               "       server_client percentile PORT FILE REPEAT P\n");
  return 2;
}
