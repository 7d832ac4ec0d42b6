// The client side of the server benchmarks: times transcription requests, measures the rate
// of small requests, and keeps a transcription running in the background. Loopback only.
//   server_client request PORT FILE REPEAT    median wall seconds of a transcription request
//   server_client rate PORT METHOD PATH REQUESTS CONCURRENCY    requests per second
//   server_client busy PORT FILE SECONDS    posts FILE again and again for at most SECONDS
// Every request is a fresh connection, as curl makes them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/soak/raw_http.h"
#include "tests/support/temp_files.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

bool answered(const http_exchange& got) {
  return got.valid && got.answers.size() == 1 && got.answers[0].status == 200;
}

std::string transcription_request(const std::string& path) {
  return form_request("/inference", {file_part(read_file(path), "audio.wav", "audio/wav"),
                                     field("response_format", "json")});
}

int time_requests(int port, const std::string& path, int repeat) {
  const std::string request = transcription_request(path);
  std::vector<double> times;
  for (int i = 0; i < repeat; ++i) {
    const auto start = clock_type::now();
    const http_exchange got = exchange_request(port, request, 3600);
    times.push_back(seconds_since(start));
    if (!answered(got)) {
      std::fprintf(stderr, "server_client: request failed: %s\n", got.raw.substr(0, 200).c_str());
      return 1;
    }
  }
  std::sort(times.begin(), times.end());
  std::printf("%.4f\n", times[times.size() / 2]);
  return 0;
}

int measure_rate(int port, const std::string& method, const std::string& path, int requests,
                 int concurrency) {
  const std::string request = bodiless_request(method, path);
  std::atomic<int> next{0}, failed{0};
  const auto start = clock_type::now();
  std::vector<std::thread> workers;
  for (int k = 0; k < concurrency; ++k) {
    workers.emplace_back([&] {
      while (next++ < requests) {
        if (!answered(exchange_request(port, request, 60))) ++failed;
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

int keep_busy(int port, const std::string& path, int seconds) {
  const std::string request = transcription_request(path);
  const auto start = clock_type::now();
  int done = 0;
  while (seconds_since(start) < seconds) {
    if (!answered(exchange_request(port, request, 3600))) return 1;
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
  std::fprintf(stderr,
               "usage: server_client request PORT FILE REPEAT\n"
               "       server_client rate PORT METHOD PATH REQUESTS CONCURRENCY\n"
               "       server_client busy PORT FILE SECONDS\n");
  return 2;
}
