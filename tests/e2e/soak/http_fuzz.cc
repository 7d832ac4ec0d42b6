// Sends mutated and malformed HTTP requests to a velmora server on loopback, one connection
// at a time per worker (four by default), for a bounded number of connections and a bounded time.
// The server must stay up and end every connection with well-formed HTTP answers or a close; it may
// also reset a connection whose request it had stopped reading. Every answer carries the server's
// default headers.
//
//   velmora_http_fuzz [--connections N] [--seconds S] [--parallel K] [--seed X] [--convert]
//                     [--request-path P] [--port P] [--save DIR]
//
// Without --port it starts the server binary of this build itself (with --convert: with
// conversion on; with --request-path: every route under P, whose "/:name" segments the
// requests fill with a name) on a free port, in a temporary folder of its own, and checks at the
// end that no conversion file is left there. With --save, the request of each failure is written to
// DIR. The exit status is 0 when every connection passed.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/audio_fixtures.h"
#include "tests/support/librivox.h"
#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_files.h"
#include "tests/support/wav_images.h"

namespace {

struct fuzz_options {
  int connections = 1000;
  int parallel = 4;  // connections open at once
  int seconds = 60;
  uint32_t seed = 1;
  bool convert = false;
  std::string request_path;  // the server's --request-path; empty = none
  int port = 0;
  std::string save_dir;
};

bool parse_options(int argc, char** argv, fuzz_options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--connections" && has_value) {
      options.connections = std::atoi(argv[++i]);
    } else if (arg == "--seconds" && has_value) {
      options.seconds = std::atoi(argv[++i]);
    } else if (arg == "--parallel" && has_value) {
      options.parallel = std::atoi(argv[++i]);
    } else if (arg == "--seed" && has_value) {
      options.seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--port" && has_value) {
      options.port = std::atoi(argv[++i]);
    } else if (arg == "--save" && has_value) {
      options.save_dir = argv[++i];
    } else if (arg == "--convert") {
      options.convert = true;
    } else if (arg == "--request-path" && has_value) {
      options.request_path = argv[++i];
    } else {
      std::fprintf(stderr, "velmora_http_fuzz: unknown or incomplete argument '%s'\n", argv[i]);
      return false;
    }
  }
  return options.connections > 0 && options.seconds > 0 && options.parallel > 0;
}

// A short stretch of real speech keeps the engine runs of the fuzzed uploads cheap.
std::string short_speech() {
  std::vector<int16_t> samples;
  if (!mono_samples_of(read_file(librivox_clip_named("0880").path), samples)) return "";
  samples.resize(std::min<size_t>(samples.size(), 8000));
  return wav_image(samples, 1, 16000);
}

// A plain path that a --request-path of "/:name" segments and plain ones stands for: each
// parameter's segment filled with a name.
std::string filled_path(const std::string& request_path) {
  std::string path;
  size_t at = 0;
  while (at < request_path.size()) {
    const size_t end = std::min(request_path.find('/', at + 1), request_path.size());
    path += request_path.compare(at, 2, "/:") == 0 ? std::string("/tenant")
                                                   : request_path.substr(at, end - at);
    at = end;
  }
  return path;
}

// Well-formed requests that reach every route and body reader; the mutations start from these.
// Every path lies under prefix, the routes' request path.
std::vector<std::string> seed_requests(const std::string& prefix) {
  const std::string speech = short_speech();
  const std::string inference = prefix + "/inference";
  std::vector<std::string> seeds = {
      bodiless_request("GET", prefix + "/"),
      bodiless_request("HEAD", prefix + "/"),
      bodiless_request("GET", prefix + "/health"),
      bodiless_request("OPTIONS", inference),
      bodiless_request("GET", "/favicon.ico"),
      bodiless_request("DELETE", inference),
      form_request(inference, {file_part(speech, "a.wav", "audio/wav"),
                               field("response_format", "verbose_json"), field("offset_n", "3"),
                               field("temperature", "0.1")}),
      form_request(inference, {file_part(speech, "b.wav", ""), field("response_format", "srt"),
                               field("diarize", "true")}),
      form_request(inference, {field("response_format", "vtt"), field("beam_size", "2")}),
      form_request(inference, {file_part(garbage_bytes(300, 3), "c.mp3", "audio/mpeg"),
                               field("audio_ctx", "1e3")}),
      form_request(prefix + "/load", {field("model", "/nonexistent/model.bin")}),
      post_request(inference, "application/x-www-form-urlencoded", "response_format=json"),
  };
  // The same upload in chunked transfer coding.
  const std::vector<form_part> parts = {file_part(speech, "d.wav", "audio/wav"),
                                        field("response_format", "text")};
  const std::string boundary = form_boundary(parts);
  const std::string body = multipart_body(parts, boundary);
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  seeds.push_back("POST " + inference +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                  "Content-Type: multipart/form-data; boundary=" +
                  boundary + "\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body +
                  "\r\n0\r\n\r\n");
  return seeds;
}

// Texts that tend to break parsers when they appear where a header value, a number or a
// token is expected.
const std::string awkward_texts[] = {
    "",
    "0",
    "-1",
    "99999999999999999999",
    "18446744073709551616",
    "0x10",
    " 12",
    "1e999",
    "nan",
    "\r\n",
    "\n\n",
    std::string("\0\0", 2),
    "%00",
    "%",
    "../../../etc/passwd",
    "chunked",
    "multipart/form-data; boundary=",
    "multipart/form-data; boundary=\"\"",
    "bytes=0-1,5-9999999999",
    "100-continue",
    "\xff\xfe\xfd",
    "chunked, identity",
    "gzip, chunked",
    "chunked, chunked",
};

class mutator {
 public:
  mutator(uint32_t seed, std::string prefix) : random_(seed), prefix_(std::move(prefix)) {}

  size_t below(size_t n) { return n == 0 ? 0 : random_() % n; }

  std::string awkward() {
    return awkward_texts[below(sizeof awkward_texts / sizeof awkward_texts[0])];
  }

  std::string random_bytes(size_t n) {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(random_() & 0xff);
    return bytes;
  }

  // One request made from a seed by one to four mutations.
  std::string mutate(const std::vector<std::string>& seeds) {
    std::string r = seeds[below(seeds.size())];
    const size_t count = 1 + below(4);
    for (size_t i = 0; i < count; ++i) apply(r, seeds);
    return r;
  }

 private:
  // Position of a header line's value, or npos.
  size_t header_value_at(const std::string& r, const char* name) {
    const size_t at = r.find(std::string("\r\n") + name + ":");
    return at == std::string::npos ? at : at + 2 + std::strlen(name) + 1;
  }

  void replace_header_value(std::string& r, const char* name, const std::string& value) {
    const size_t at = header_value_at(r, name);
    if (at == std::string::npos) {
      const size_t line_end = r.find("\r\n");
      if (line_end != std::string::npos)
        r.insert(line_end + 2, std::string(name) + ": " + value + "\r\n");
      return;
    }
    const size_t end = r.find("\r\n", at);
    r.replace(at, end == std::string::npos ? std::string::npos : end - at, " " + value);
  }

  void apply(std::string& r, const std::vector<std::string>& seeds) {
    const size_t header_end = r.find("\r\n\r\n");
    switch (below(17)) {
      case 0:  // flip bits
        for (size_t n = 1 + below(8); n > 0 && !r.empty(); --n) r[below(r.size())] ^= 1 << below(8);
        break;
      case 1:  // flip bits in the head only, where the parser looks hardest
        if (header_end != std::string::npos) {
          for (size_t n = 1 + below(3); n > 0; --n) r[below(header_end)] ^= 1 << below(8);
        }
        break;
      case 2:
        r.insert(below(r.size() + 1), random_bytes(1 + below(64)));
        break;
      case 3:
        if (!r.empty()) {
          const size_t at = below(r.size());
          r.erase(at, 1 + below(std::min<size_t>(r.size() - at, 512)));
        }
        break;
      case 4:  // repeat a stretch
        if (!r.empty()) {
          const size_t at = below(r.size());
          const std::string piece = r.substr(at, 1 + below(256));
          r.insert(at, piece);
        }
        break;
      case 5:
        r.resize(below(r.size() + 1));
        break;
      case 6:
        replace_header_value(r, "Content-Length",
                             below(2) ? awkward() : std::to_string(below(r.size() * 2 + 2)));
        break;
      case 7:
        replace_header_value(r, "Content-Type", awkward());
        break;
      case 8:
        replace_header_value(r, below(2) ? "Transfer-Encoding" : "Expect", awkward());
        break;
      case 9:  // another method
        if (const size_t blank = r.find(' '); blank != std::string::npos) {
          static const char* const methods[] = {"GET",     "POST",  "PUT",     "PATCH", "HEAD",
                                                "OPTIONS", "TRACE", "CONNECT", "BREW",  ""};
          r.replace(0, blank, methods[below(sizeof methods / sizeof methods[0])]);
        }
        break;
      case 10:  // another target
        if (const size_t blank = r.find(' '); blank != std::string::npos) {
          const size_t end = r.find(' ', blank + 1);
          if (end != std::string::npos) r.replace(blank + 1, end - blank - 1, odd_target());
        }
        break;
      case 11:  // another protocol version
        if (const size_t line_end = r.find("\r\n"); line_end != std::string::npos && line_end > 8) {
          static const char* const versions[] = {"HTTP/1.0", "HTTP/2.0",       "HTTP/1.",
                                                 "http/1.1", "HTTP/1.1 extra", ""};
          r.replace(line_end - 8, 8, versions[below(sizeof versions / sizeof versions[0])]);
        }
        break;
      case 12:  // a huge or broken header line
        if (const size_t line_end = r.find("\r\n"); line_end != std::string::npos) {
          const std::string line = below(2) ? "X-Long: " + std::string(1 + below(70000), 'x')
                                            : std::string("Broken header without colon");
          r.insert(line_end + 2, line + "\r\n");
        }
        break;
      case 13:  // two requests in one send
        r += seeds[below(seeds.size())];
        break;
      case 14:  // the boundary of the body no longer matches the header's
        if (const size_t at = r.find("velmora-proof-"); at != std::string::npos) {
          r[at + below(14)] ^= 0x20;
        }
        break;
      case 16:  // a second Host line, or the target in absolute form
        if (const size_t line_end = r.find("\r\n"); line_end != std::string::npos) {
          if (below(2)) {
            r.insert(line_end + 2,
                     std::string("Host: ") + (below(2) ? "127.0.0.1" : "other") + "\r\n");
          } else if (const size_t blank = r.find(' '); blank < line_end) {
            static const char* const authorities[] = {"http://127.0.0.1", "HTTP://other:1",
                                                      "http://", "http://u@h", "https://h?"};
            r.insert(blank + 1, authorities[below(sizeof authorities / sizeof authorities[0])]);
          }
        }
        break;
      case 15:  // line ends reduced to bare line feeds
        for (size_t at = r.find("\r\n"); at != std::string::npos && at < header_end;
             at = r.find("\r\n", at)) {
          r.erase(at, 1);
          if (below(2)) break;
        }
        break;
    }
  }

  // Targets that the route matcher sees: long segments where a parameter stands (up to past
  // the head's cap), thousands of segments, runs of slashes, escapes and bytes a path should
  // not hold, and targets that are no path at all.
  std::string odd_target() {
    static const char* const targets[] = {
        "/inference?x=1", "//inference",   "/%2e%2e/", "*",    "/load/", "/inference#f",
        "http://a/b",     "/\x01",         "",         "/%00", "/(",     "/[^/]+",
        "/a\\b",          "/%2F%2F/health"};
    static const char* const routes[] = {"/health", "/inference", "/load", "/", "/live", ""};
    const std::string route = routes[below(sizeof routes / sizeof routes[0])];
    switch (below(6)) {
      case 0:
        return prefix_ + targets[below(sizeof targets / sizeof targets[0])];
      case 1:  // a parameter's segment of up to 70,000 bytes
        return "/" + std::string(1 + below(70000), "aZ0-._~%"[below(8)]) + route;
      case 2: {  // many segments
        std::string path;
        const std::string segment = below(2) ? "a/" : "/";
        for (size_t n = 1 + below(30000); n > 0; --n) path += segment;
        return "/" + path + route.substr(route.empty() ? 0 : 1);
      }
      case 3:  // random bytes, a segment's worth or many
        return prefix_ + "/" + random_bytes(1 + below(below(2) ? 64 : 40000)) + route;
      case 4:  // a long path that would match but for its last byte
        return prefix_ + "/" + std::string(1 + below(40000), 'a') + route + "x";
      default:
        return "/" + std::string(20000, 'a');
    }
  }

  std::mt19937 random_;
  std::string prefix_;  // the path every route lies under
};

std::string printable(const std::string& bytes, size_t limit) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (bytes.size() > limit) out += "...";
  return out;
}

// Empty when the exchange is acceptable, else what is wrong with it.
std::string judge(const http_exchange& got) {
  if (!got.connected) return "connection refused";
  if (got.timed_out) return "no answer and no close";
  if (!got.valid) {
    // A server may stop reading a request it has rejected and reset the connection on close.
    if (got.reset && !got.sent_whole) return "";
    return "malformed answer (" + got.problem + "): " + printable(got.raw, 400);
  }
  for (const http_answer& a : got.answers) {
    // Interim answers (100 Continue) are the library's own two lines.
    if (a.status / 100 != 1 && header_value(a, "Server") != "velmora") {
      return "answer " + std::to_string(a.status) + " without the default headers";
    }
  }
  return "";
}

bool health_check(int port, const std::string& prefix) {
  const http_exchange got = exchange_request(port, bodiless_request("GET", prefix + "/"), 60);
  return got.valid && got.answers.size() == 1 && got.answers[0].status == 200;
}

}  // namespace

int main(int argc, char** argv) {
  fuzz_options options;
  if (!parse_options(argc, argv, options)) return 2;

  server_process server;
  std::string temp_dir;
  int port = options.port;
  if (port == 0) {
    temp_dir = make_temp_dir("velmora-fuzz-tmp-");
    server_options start;
    if (options.convert) start.args = {"--convert"};
    if (!options.request_path.empty()) {
      start.args.insert(start.args.end(), {"--request-path", options.request_path});
    }
    start.env = {"TMPDIR=" + temp_dir};
    if (temp_dir.empty() || !start_server(start, server)) {
      std::fprintf(stderr, "velmora_http_fuzz: the server did not start\n%s",
                   server_stderr(server).c_str());
      return 2;
    }
    port = server.port;
  }

  const std::string prefix = filled_path(options.request_path);
  const std::vector<std::string> seeds = seed_requests(prefix);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
  std::mutex lock;  // guards everything below that the workers share
  int passed = 0, failed = 0;
  std::map<int, int> statuses;
  std::deque<std::string> recent;  // the last requests, to show when the server dies
  std::atomic<int> next{0};
  std::atomic<bool> server_died{false};
  const auto still_serving = [&] {
    std::lock_guard<std::mutex> hold(lock);
    return (server.pid <= 0 || server_alive(server)) && health_check(port, prefix);
  };
  const auto work = [&](uint32_t seed) {
    mutator mutate(seed, prefix);
    while (!server_died && std::chrono::steady_clock::now() < deadline) {
      const int i = next++;
      if (i >= options.connections) break;
      const std::string request = mutate.mutate(seeds);
      {
        std::lock_guard<std::mutex> hold(lock);
        recent.push_back(request);
        if (recent.size() > 2 * static_cast<size_t>(options.parallel)) recent.pop_front();
      }
      const http_exchange got = exchange_request(port, request, 120, 2);
      const std::string problem = judge(got);
      {
        std::lock_guard<std::mutex> hold(lock);
        for (const http_answer& a : got.answers) ++statuses[a.status];
        if (problem.empty()) {
          ++passed;
        } else {
          ++failed;
          std::printf("connection %d: %s\n  request: %s\n", i, problem.c_str(),
                      printable(request, 300).c_str());
          if (!options.save_dir.empty()) {
            std::ofstream(options.save_dir + "/failure-" + std::to_string(i) + ".http",
                          std::ios::binary)
                << request;
          }
        }
      }
      // Every so often, and after every failure, make sure the server still serves.
      if ((!problem.empty() || i % 50 == 49) && !still_serving() && !server_died.exchange(true)) {
        std::lock_guard<std::mutex> hold(lock);
        std::printf("the server stopped serving after connection %d; the last requests:\n", i);
        for (const std::string& r : recent) std::printf("  %s\n", printable(r, 300).c_str());
      }
    }
  };
  std::vector<std::thread> workers;
  for (int k = 0; k < options.parallel; ++k) {
    workers.emplace_back(work, options.seed * 1000 + static_cast<uint32_t>(k));
  }
  for (std::thread& t : workers) t.join();
  if (!server_died && !still_serving()) {
    server_died = true;
    std::printf("the server stopped serving at the end of the run\n");
  }
  std::printf("%d connections\n", passed + failed);

  std::string status_counts;
  for (const auto& [status, count] : statuses) {
    status_counts += " " + std::to_string(status) + ":" + std::to_string(count);
  }
  std::printf("answers by status:%s\n", status_counts.c_str());
  if (server.pid > 0 || server.exit_status >= 0 || server.signal != 0) {
    if (server.signal != 0 || server.exit_status >= 0) {
      std::printf("server ended: exit %d signal %d\n%s\n", server.exit_status, server.signal,
                  server_stderr(server).substr(0, 4000).c_str());
    }
    const std::string findings = sanitizer_findings(server);
    if (!findings.empty()) {
      ++failed;
      std::printf("sanitizer reports of the server:\n%s\n", findings.substr(0, 4000).c_str());
    }
    discard_server(server);
  }
  if (!temp_dir.empty()) {
    int left = 0;
    if (DIR* dir = opendir(temp_dir.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++left;
      }
      closedir(dir);
    }
    if (left > 0) {
      ++failed;
      std::printf("%d temporary files left by the server\n", left);
    }
    remove_tree(temp_dir);
  }
  if (server_died) ++failed;
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
