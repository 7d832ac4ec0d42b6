// The server as an operator and a hostile client meet it, over loopback with real speech: the
// health route and the small routes while the engine is busy and its queue is full, slow
// clients cut while a slow but real upload gets through, a burst of thousands of connections,
// the access key on every route that needs it, and model reloads refused to other origins.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/busy_engine.h"
#include "tests/support/librivox.h"
#include "tests/support/raw_connection.h"
#include "tests/support/raw_http.h"
#include "tests/support/running_server.h"
#include "tests/support/temp_files.h"

namespace {

using steady = std::chrono::steady_clock;

// One answer may wait behind every other transcription, slowly under sanitizers; the small
// routes must answer within quick_answer_s.
constexpr int answer_limit_s = 900;
constexpr double min_word_match = 0.5;
const std::string json_type = "application/json";

// The request with "Host: 127.0.0.1:port", as a browser sends it.
std::string host_with_port(std::string request, int port) {
  const std::string line = "Host: 127.0.0.1\r\n";
  request.replace(request.find(line), line.size(),
                  "Host: 127.0.0.1:" + std::to_string(port) + "\r\n");
  return request;
}

std::vector<quick_probe> quick_probes() {
  return {
      {"page", bodiless_request("GET", "/"), "text/html", "", "<h1>Velmora Server</h1>"},
      {"preflight", bodiless_request("OPTIONS", "/inference"), "", ""},
      {"health", bodiless_request("GET", "/health"), json_type, "", R"({"status":"ok",)"},
      {"static file", bodiless_request("GET", "/static.txt"), "text/plain", "static file\n"},
  };
}

std::string scratch_with_static_file() {
  const std::string dir = make_temp_dir("velmora-ops-");
  write_file(dir + "/static.txt", "static file\n");
  return dir;
}

TEST(Operations, SmallRoutesAnswerWithinASecondWhileFiftyTranscriptionsWait) {
  const std::string scratch = scratch_with_static_file();
  // In arrival order: the running file must not pause for the clips that wait, which would
  // make room in the queue while it fills.
  running_server server({"-t", "1", "--max-queue", "50", "--arrival-order", "--public", scratch},
                        {}, scratch);
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;

  // What the short upload gets alone is what each queued copy must get.
  const std::string short_request =
      form_request("/inference", {file_part(short_speech(), "short.wav", "audio/wav")});
  const http_answer reference = only_answer(exchange_request(port, short_request, answer_limit_s));
  ASSERT_EQ(reference.status, 200) << reference.body;

  long_transcription running;
  ASSERT_TRUE(start_long_transcription(server.process, running));
  EXPECT_EQ(run_quick_probes(port, quick_probes()), "") << "with the engine busy";

  // The queue holds the running transcription and 50 waiting ones; five more are refused at
  // once, while the engine still works on the first.
  constexpr int waiting = 50, refused_expected = 5;
  std::atomic<int> refused{0};
  std::vector<std::future<http_exchange>> queued;
  for (int i = 0; i < waiting + refused_expected; ++i) {
    queued.push_back(std::async(std::launch::async, [&] {
      http_exchange got = exchange_request(port, short_request, answer_limit_s);
      if (only_answer(got).status == 503) ++refused;
      return got;
    }));
  }
  const auto start = steady::now();
  while (refused < refused_expected && seconds_since(start) < 120) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(refused.load(), refused_expected);
  EXPECT_EQ(running.answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the long transcription ended before the queue was full";

  EXPECT_EQ(run_quick_probes(port, quick_probes()), "") << "with 50 transcriptions waiting";
  EXPECT_EQ(running.answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the long transcription ended before the probes did";

  const http_answer long_result = only_answer(running.answer.get());
  ASSERT_EQ(long_result.status, 200) << long_result.body.substr(0, 300);
  EXPECT_GE(word_match_ratio(words_of(running.transcript), words_of(long_result.body)),
            min_word_match);
  int answered = 0, busy = 0;
  for (auto& q : queued) {
    const http_exchange got = q.get();
    const http_answer a = only_answer(got);
    if (a.status == 503) {
      ++busy;
      EXPECT_EQ(header_value(a, "Retry-After"), "10");
      EXPECT_EQ(header_value(a, "Content-Type"), json_type);
      EXPECT_EQ(a.body, R"({"error":"server busy: too many requests wait for the engine"})");
    } else {
      EXPECT_EQ(a.status, 200) << describe(got);
      EXPECT_EQ(a.body, reference.body);
      ++answered;
    }
  }
  EXPECT_EQ(answered, waiting);
  EXPECT_EQ(busy, refused_expected);
  // The queue has room again.
  EXPECT_EQ(only_answer(exchange_request(port, short_request, answer_limit_s)).body,
            reference.body);
}

// The text of a json answer, or of a stream's closing event: "text" is the last member of both.
std::string text_member(const std::string& body) {
  const std::string key = "\"text\":\"";
  const size_t at = body.rfind(key);
  if (at == std::string::npos) return "(no text in " + body.substr(0, 200) + ")";
  return body.substr(at + key.size(), body.find('"', at + key.size()) - at - key.size());
}

TEST(Operations, AShortClipIsServedBeforeTheLongFilesThatRunAndWait) {
  // Declared before the server: once it is stopped, what still waits is answered at once.
  long_transcription jobs[4];
  running_server server({"-t", "1"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;
  // As long as the first, so that only the clip is shorter than what the running file has left
  // (it pauses for a shorter file too), and the first still runs when the clip comes.
  for (int i = 0; i < 4; ++i) {
    jobs[i].rounds = 2;
    jobs[i].filename = "long-" + std::to_string(i + 1) + ".wav";
  }
  ASSERT_TRUE(start_long_transcription(server.process, jobs[0]));
  for (int i = 1; i < 4; ++i) post_long_transcription(port, jobs[i]);
  bool queued = false;
  for (int i = 0; i < 600 && !queued; ++i) {
    queued = only_answer(exchange_request(port, bodiless_request("GET", "/health"), 30))
                 .body.find("\"queue\":3") != std::string::npos;
    if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(queued) << "the three long files never waited together";

  const std::string clip_request =
      form_request("/inference", {file_part(short_speech(), "clip.wav", "audio/wav")});
  const http_answer clip = only_answer(exchange_request(port, clip_request, answer_limit_s));
  EXPECT_EQ(clip.status, 200) << clip.body;
  // The running file paused for the clip, between two pieces of its audio.
  EXPECT_EQ(jobs[0].answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the clip waited for the end of the long file that ran";
  std::string out = server_stdout(server.process);
  const size_t clip_ran = out.find("Running velmora inference on clip.wav");
  ASSERT_NE(clip_ran, std::string::npos) << out;
  EXPECT_LT(out.find("Running velmora inference on long-1.wav"), clip_ran);
  for (const char* later : {"long-2.wav", "long-3.wav", "long-4.wav"}) {
    EXPECT_GT(out.find(std::string("Running velmora inference on ") + later), clip_ran)
        << later << " ran before the clip";
  }

  const http_answer first = only_answer(jobs[0].answer.get());
  ASSERT_EQ(first.status, 200) << first.body.substr(0, 300);
  EXPECT_GE(word_match_ratio(words_of(jobs[0].transcript), words_of(first.body)), min_word_match);
  http_answer second = only_answer(jobs[1].answer.get());
  ASSERT_EQ(second.status, 200) << second.body.substr(0, 300);
  for (int i = 2; i < 4; ++i) EXPECT_EQ(only_answer(jobs[i].answer.get()).body, second.body);

  // The same for a streamed file, which the stream's thread pauses: and what it says is what
  // the same audio said as json.
  long_transcription streamed;
  streamed.rounds = 2;
  streamed.streamed = true;
  streamed.filename = "streamed.wav";
  ASSERT_TRUE(start_long_transcription(server.process, streamed));
  EXPECT_EQ(only_answer(exchange_request(port, clip_request, answer_limit_s)).body, clip.body);
  EXPECT_EQ(streamed.answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the clip waited for the end of the streamed file";
  const http_answer stream = only_answer(streamed.answer.get());
  ASSERT_EQ(stream.status, 200);
  EXPECT_NE(stream.body.find("transcript.text.done"), std::string::npos) << stream.body;
  EXPECT_EQ(text_member(stream.body), text_member(second.body));
}

// The numbers of one request's log line: wait, decode and time, in seconds.
struct logged_times {
  bool found = false;
  double wait_s = -1, decode_s = -1, time_s = -1;
};

logged_times logged_times_of(const std::string& log, const std::string& id) {
  logged_times t;
  const std::regex line(" id=" + id +
                        R"( client=\S+ POST /inference status=200 bytes=\d+ time=(\d+\.\d+)s )"
                        R"(outcome=ok wait=(\d+\.\d+)s decode=(\d+\.\d+)s )");
  std::smatch m;
  if (!std::regex_search(log, m, line)) return t;
  t.found = true;
  t.time_s = std::stod(m[1].str());
  t.wait_s = std::stod(m[2].str());
  t.decode_s = std::stod(m[3].str());
  return t;
}

// A clip queued behind a long file says so in its log line: its time went to waiting, while the
// long file, which found the engine free, spent its time decoding.
TEST(Operations, TheLogLineOfAQueuedClipSaysItWaitedForTheEngine) {
  // In arrival order: the clip waits for the whole long file, not for a pause of it.
  running_server server({"-t", "1", "--arrival-order"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  long_transcription running;
  running.request_id = "queue-long";
  ASSERT_TRUE(start_long_transcription(server.process, running));
  const std::string clip =
      with_header(form_request("/inference", {file_part(short_speech(), "clip.wav", "audio/wav")}),
                  "X-Request-Id: queue-clip");
  const http_answer answer =
      only_answer(exchange_request(server.process.port, clip, answer_limit_s));
  EXPECT_EQ(answer.status, 200) << answer.body;
  ASSERT_EQ(only_answer(running.answer.get()).status, 200);

  ASSERT_TRUE(wait_for_output(server.process, " id=queue-long client=", true, 10));
  const std::string log = server_stderr(server.process);
  const logged_times first = logged_times_of(log, "queue-long");
  const logged_times queued = logged_times_of(log, "queue-clip");
  ASSERT_TRUE(first.found && queued.found) << log;
  // Waiting and decoding are parts of the request's time, apart (a millisecond for rounding).
  for (const logged_times& t : {first, queued}) {
    EXPECT_LE(t.wait_s + t.decode_s, t.time_s + 0.002);
  }
  EXPECT_LT(first.wait_s, first.decode_s) << "the long file waited for an idle engine";
  EXPECT_GT(queued.wait_s, queued.decode_s) << "the clip's wait did not show";
}

TEST(Operations, SlowClientsAreCutAfterTheRequestTimeoutWhileAModestUploadGetsThrough) {
  constexpr int timeout_s = 6;
  constexpr double gap_s = 2;  // a byte every two seconds
  const std::string scratch = scratch_with_static_file();
  running_server server(
      {"-t", "1", "--request-timeout", std::to_string(timeout_s), "--public", scratch}, {},
      scratch);
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;

  const std::string clip = read_file(librivox_clip_named("0880").path);
  const std::string modest =
      kept_open(form_request("/inference", {file_part(clip, "modest.wav", "audio/wav")}));
  const http_answer reference = only_answer(exchange_request(port, modest, answer_limit_s));
  ASSERT_EQ(reference.status, 200) << reference.body;

  // A transcription that takes longer than the limit once its request has arrived keeps the
  // engine busy meanwhile: that time does not count against it, nor against those waiting.
  long_transcription running;
  ASSERT_TRUE(start_long_transcription(server.process, running));

  const std::string post_head =
      "POST /inference HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: 5000\r\n\r\n";
  const struct {
    const char* name;
    std::string head;     // sent at once
    std::string trickle;  // then a byte every gap_s
  } slow[] = {
      {"head trickled", "", bodiless_request("GET", "/")},
      {"body trickled", post_head, std::string(5000, 'x')},
      {"one byte, then silence", "P", ""},
  };
  std::vector<std::future<double>> cuts;
  for (const auto& s : slow) {
    cuts.push_back(std::async(
        std::launch::async, [&] { return seconds_until_cut(port, s.head, s.trickle, gap_s, 60); }));
  }
  // Many more than the library's workers of old, trickling all the while.
  constexpr int crowd = 40;
  std::vector<std::future<double>> crowd_cuts;
  for (int i = 0; i < crowd; ++i) {
    crowd_cuts.push_back(std::async(std::launch::async, [&] {
      return seconds_until_cut(port, "", bodiless_request("GET", "/health"), gap_s, 60);
    }));
  }

  // A real upload at about 24 kB/s, which arrives in about four of the six seconds, then waits
  // for the engine; the same connection's next request has its own six seconds.
  auto modest_answers = std::async(std::launch::async, [&] {
    std::vector<http_answer> answers;
    const int fd = connect_to(port);
    if (fd < 0) return answers;
    constexpr size_t piece = 4096;
    for (size_t at = 0; at < modest.size(); at += piece) {
      if (!send_bytes(fd, modest.substr(at, piece))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(170));
    }
    answers.push_back(read_one_answer(fd, answer_limit_s));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    send_bytes(fd, bodiless_request("GET", "/health"));
    answers.push_back(read_one_answer(fd, 60));
    close(fd);
    return answers;
  });

  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(run_quick_probes(port, quick_probes()), "") << "with 43 slow clients";

  for (size_t i = 0; i < cuts.size(); ++i) {
    const double cut = cuts[i].get();
    EXPECT_GE(cut, timeout_s - 0.5) << slow[i].name;
    EXPECT_LE(cut, timeout_s + 8.0) << slow[i].name;
  }
  int crowd_cut = 0;
  for (auto& c : crowd_cuts) {
    const double cut = c.get();
    crowd_cut += cut >= timeout_s - 0.5 && cut <= timeout_s + 8.0;
  }
  EXPECT_EQ(crowd_cut, crowd);
  EXPECT_NE(server_stderr(server.process).find("error: closed the connection of 127.0.0.1 "),
            std::string::npos);

  const std::vector<http_answer> answers = modest_answers.get();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].body, reference.body);
  EXPECT_EQ(answers[1].status, 200);
  EXPECT_EQ(answers[1].body.rfind(R"({"status":"ok",)", 0), 0u) << answers[1].body;
  const http_answer long_result = only_answer(running.answer.get());
  EXPECT_EQ(long_result.status, 200);
  EXPECT_GE(word_match_ratio(words_of(running.transcript), words_of(long_result.body)),
            min_word_match);
}

TEST(Operations, ABurstOfThreeThousandConnectionsIsAnsweredInFull) {
  constexpr int count = 3000;
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t needed = count + 200;
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < needed) {
    GTEST_SKIP() << "the hard limit of open files is " << files.rlim_max;
  }
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < needed) {
    files.rlim_cur = needed;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  running_server server({});  // inherits the limit, as it would from its supervisor
  ASSERT_TRUE(server.started) << server_stderr(server.process);

  // Every connection is opened before any sends its request.
  std::vector<int> fds(count, -1);
  for (int& fd : fds) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(server.process.port));
    const int r = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<bool> sent(count, false);
  std::vector<std::string> raw(count);
  int open = count, answered = 0;
  const auto start = steady::now();
  while (open > 0 && seconds_since(start) < 120) {
    std::vector<pollfd> waiting;
    std::vector<int> index;
    for (int i = 0; i < count; ++i) {
      if (fds[i] < 0) continue;
      waiting.push_back({fds[i], static_cast<short>(sent[i] ? POLLIN : POLLOUT), 0});
      index.push_back(i);
    }
    if (poll(waiting.data(), waiting.size(), 1000) <= 0) continue;
    for (size_t k = 0; k < waiting.size(); ++k) {
      const int i = index[k];
      if (waiting[k].revents == 0) continue;
      bool done = (waiting[k].revents & (POLLERR | POLLNVAL)) != 0;
      if (!done && !sent[i]) {
        sent[i] = send(fds[i], request.data(), request.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(request.size());
        done = !sent[i];
      } else if (!done) {
        char buffer[4096];
        const ssize_t n = recv(fds[i], buffer, sizeof buffer, 0);
        if (n > 0) raw[i].append(buffer, static_cast<size_t>(n));
        done = n <= 0 || answer_complete(raw[i]);
      }
      if (done) {
        close(fds[i]);
        fds[i] = -1;
        --open;
        http_exchange parsed;
        parsed.raw = raw[i];
        parse_http_stream(parsed);
        const http_answer a = only_answer(parsed);
        answered += a.status == 200 && a.body.rfind(R"({"status":"ok",)", 0) == 0;
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  EXPECT_EQ(open, 0) << "connections still waiting after " << seconds_since(start) << " s";
  EXPECT_EQ(answered, count);
}

// With an upload limit the engine routes read their bodies themselves and other bodies are
// read and dropped: the key must hold on both roads.
class KeyedServer : public ::testing::TestWithParam<std::vector<std::string>> {};

INSTANTIATE_TEST_SUITE_P(Operations, KeyedServer,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--max-upload-mb", "5"}));

TEST_P(KeyedServer, TheKeyIsNeededOnEveryRouteButThePageHealthAndPreflights) {
  const std::string scratch = scratch_with_static_file();
  const std::string key = "ops-key-2f9c";
  ASSERT_TRUE(write_file(scratch + "/key", key + "\n"));
  std::vector<std::string> args = {"--api-key-file", scratch + "/key", "--public", scratch};
  args.insert(args.end(), GetParam().begin(), GetParam().end());
  running_server server(args, {}, scratch);
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;

  const struct {
    const char* name;
    std::string request;
    bool open;           // answered without a key
    int status;          // with the key
    const char* needle;  // what the answer with the key holds
  } routes[] = {
      {"inference",
       form_request("/inference", {file_part(short_speech(), "short.wav", "audio/wav")}), false,
       200, "\"text\""},
      {"reload", form_request("/load", {field("model", shipped_model_path())}), false, 200,
       "Load was successful!"},
      {"static file", bodiless_request("GET", "/static.txt"), false, 200, "static file"},
      {"unknown path", bodiless_request("GET", "/nothing-here"), false, 404, "File Not Found"},
      {"body to an unknown path", post_request("/nothing-here", "text/plain", "some body"), false,
       404, "File Not Found"},
      {"unknown method", bodiless_request("DELETE", "/inference"), false, 404, "File Not Found"},
      {"page", bodiless_request("GET", "/"), true, 200, "<h1>Velmora Server</h1>"},
      {"page head", bodiless_request("HEAD", "/"), true, 200, ""},
      {"health", bodiless_request("GET", "/health"), true, 200, R"({"status":"ok",)"},
      {"preflight", bodiless_request("OPTIONS", "/inference"), true, 200, ""},
  };
  const struct {
    const char* name;
    std::string header;  // empty: none
    const char* refusal;
  } credentials[] = {
      {"no key", "", R"({"error":"missing API key"})"},
      {"wrong key", "Authorization: Bearer wrong-guess-77", R"({"error":"wrong API key"})"},
      {"key in another scheme", "Authorization: Basic " + key, R"({"error":"missing API key"})"},
      {"key", "Authorization: Bearer " + key, nullptr},
      {"key, scheme in lower case", "authorization: bearer " + key, nullptr},
  };
  for (const auto& route : routes) {
    for (const auto& c : credentials) {
      SCOPED_TRACE(std::string(route.name) + " with " + c.name);
      const std::string request =
          c.header.empty() ? route.request : with_header(route.request, c.header);
      const http_exchange got = exchange_request(port, request, answer_limit_s);
      const http_answer a = only_answer(got);
      if (route.open || !c.refusal) {
        EXPECT_EQ(a.status, route.status) << describe(got);
        EXPECT_NE(a.body.find(route.needle), std::string::npos) << describe(got);
      } else {
        EXPECT_EQ(a.status, 401) << describe(got);
        EXPECT_EQ(a.body, c.refusal);
        EXPECT_EQ(header_value(a, "Content-Type"), json_type);
        EXPECT_EQ(header_value(a, "WWW-Authenticate"), "Bearer");
      }
    }
  }

  // Refused before the body: a client that asks first never sends its 50 MB.
  const int asking = connect_to(port);
  ASSERT_GE(asking, 0);
  ASSERT_TRUE(send_bytes(asking,
                         "POST /inference HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                         "Content-Type: multipart/form-data; boundary=b\r\n"
                         "Content-Length: 50000000\r\n\r\n"));
  const http_answer early = read_one_answer(asking, 60);
  close(asking);
  EXPECT_EQ(early.status, 401);
  EXPECT_EQ(early.body, R"({"error":"missing API key"})");
  EXPECT_EQ(header_value(early, "Connection"), "close");

  // A body sent straight away is read before the refusal, so the client gets the answer and
  // not a reset, and the body is never taken for a request of its own: the connection carries
  // the client's next request, and nothing else.
  const int sending = connect_to(port);
  ASSERT_GE(sending, 0);
  ASSERT_TRUE(send_bytes(sending, kept_open(post_request("/inference", "text/plain",
                                                         "GET /health HTTP/1.1\r\n"
                                                         "Host: 127.0.0.1\r\n\r\n"))));
  const http_answer refused = read_one_answer(sending, 60);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"missing API key"})");
  pollfd more{sending, POLLIN, 0};
  EXPECT_EQ(poll(&more, 1, 1500), 0) << "a second answer";
  ASSERT_TRUE(send_bytes(sending, with_header(kept_open(bodiless_request("GET", "/static.txt")),
                                              "Authorization: Bearer " + key)));
  const http_answer next = read_one_answer(sending, 60);
  close(sending);
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "static file\n");

  const std::string log = server_stderr(server.process);
  EXPECT_NE(log.find("error: refused POST /inference from 127.0.0.1: missing API key\n"),
            std::string::npos);
  EXPECT_NE(log.find("error: refused GET /static.txt from 127.0.0.1: wrong API key\n"),
            std::string::npos);
  EXPECT_EQ(log.find(key), std::string::npos) << "the log shows the key";
  EXPECT_EQ(log.find("wrong-guess-77"), std::string::npos) << "the log shows a guess";
}

// Only the built-in page is open: a public folder's index.html, at the page's own path too, is
// a file of the folder and needs the key as every other one does.
TEST(Operations, EveryFileOfThePublicFolderNeedsTheKeyItsIndexPagesToo) {
  const std::string scratch = scratch_with_static_file();
  ASSERT_TRUE(write_file(scratch + "/index.html", "<p>the folder's own page</p>\n"));
  std::filesystem::create_directory(scratch + "/sub");
  ASSERT_TRUE(write_file(scratch + "/sub/index.html", "<p>sub</p>\n"));
  const std::string key = "ops-key-51ab";
  ASSERT_TRUE(write_file(scratch + "/key", key + "\n"));
  running_server server({"--api-key-file", scratch + "/key", "--public", scratch}, {}, scratch);
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;
  const struct {
    const char* path;
    const char* body;  // with the key
  } files[] = {{"/", "<p>the folder's own page</p>\n"}, {"/sub/", "<p>sub</p>\n"}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    const http_answer refused =
        only_answer(exchange_request(port, bodiless_request("GET", f.path), answer_limit_s));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"error":"missing API key"})");
    const http_answer served = only_answer(exchange_request(
        port, with_header(bodiless_request("GET", f.path), "Authorization: Bearer " + key),
        answer_limit_s));
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, f.body);
  }
  const http_answer health =
      only_answer(exchange_request(port, bodiless_request("GET", "/health"), answer_limit_s));
  EXPECT_EQ(health.status, 200);
}

TEST(Operations, AModelReloadFromAnotherOriginIsRefusedAndChangesNothing) {
  running_server server({});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;
  const std::string own = "http://127.0.0.1:" + std::to_string(port);

  const struct {
    std::string origin;  // empty: no Origin header, as from curl
    bool refused;
  } cases[] = {
      {"http://evil.example", true},
      {"http://localhost:" + std::to_string(port), true},
      {"http://127.0.0.1:" + std::to_string(port + 1), true},
      {"https://127.0.0.1:" + std::to_string(port), true},
      {"null", true},
      {own, false},
      {"HTTP://127.0.0.1:" + std::to_string(port), false},
      {"", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].origin.empty() ? "no Origin" : cases[i].origin);
    // A path of its own per case shows whether the reload looked for the file at all.
    const std::string path = "/nonexistent/velmora-origin-" + std::to_string(i) + ".bin";
    std::string request = host_with_port(form_request("/load", {field("model", path)}), port);
    if (!cases[i].origin.empty()) request = with_header(request, "Origin: " + cases[i].origin);
    const http_exchange got = exchange_request(port, request, answer_limit_s);
    const http_answer a = only_answer(got);
    EXPECT_EQ(header_value(a, "Content-Type"), json_type);
    if (cases[i].refused) {
      EXPECT_EQ(a.status, 403) << describe(got);
      EXPECT_EQ(a.body, R"({"error":"model reload from another origin refused"})");
      EXPECT_EQ(server_stderr(server.process).find(path), std::string::npos);
    } else {
      EXPECT_EQ(a.status, 200) << describe(got);
      EXPECT_EQ(a.body, R"({"error":"model not found!"})");
      EXPECT_NE(server_stderr(server.process).find("error: 'model': " + path + " not found!"),
                std::string::npos);
    }
  }

  // A real model: loaded from the server's own origin, refused from another.
  const std::string reload =
      host_with_port(form_request("/load", {field("model", shipped_model_path())}), port);
  const http_answer refused =
      only_answer(exchange_request(port, with_header(reload, "Origin: http://evil.example"), 60));
  EXPECT_EQ(refused.status, 403);
  const http_answer loaded =
      only_answer(exchange_request(port, with_header(reload, "Origin: " + own), answer_limit_s));
  EXPECT_EQ(loaded.status, 200);
  EXPECT_EQ(loaded.body, "Load was successful!");

  // Transcriptions stay open to pages of other origins.
  const http_exchange foreign = exchange_request(
      port,
      with_header(form_request("/inference", {file_part(short_speech(), "s.wav", "audio/wav")}),
                  "Origin: http://player.example"),
      answer_limit_s);
  const http_answer transcribed = only_answer(foreign);
  EXPECT_EQ(transcribed.status, 200) << describe(foreign);
  EXPECT_EQ(header_value(transcribed, "Access-Control-Allow-Origin"), "*");
  EXPECT_NE(transcribed.body.find("\"text\""), std::string::npos);
}

TEST(Operations, AModelReloadAddressedToAnotherHostNameIsRefused) {
  // A page on a name that its owner points at this server (DNS rebinding) sends the reload with
  // that name as Host and as Origin: the two agree, and the name is not the server's.
  running_server server({"--allowed-host", "speech.lan"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;
  const std::string at = ":" + std::to_string(port);
  const struct {
    std::string host;
    bool refused;
  } cases[] = {
      {"evil.example" + at, true}, {"127.0.0.2" + at, false},  {"localhost" + at, false},
      {"LOCALHOST" + at, false},   {"speech.lan" + at, false}, {"speech.lan.evil" + at, true},
      {"[::1]" + at, false},       {"10.1.2.3" + at, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].host);
    const std::string path = "/nonexistent/velmora-host-" + std::to_string(i) + ".bin";
    std::string request = form_request("/load", {field("model", path)});
    const std::string line = "Host: 127.0.0.1\r\n";
    request.replace(request.find(line), line.size(), "Host: " + cases[i].host + "\r\n");
    request = with_header(request, "Origin: http://" + cases[i].host);
    const http_answer a = only_answer(exchange_request(port, request, answer_limit_s));
    if (cases[i].refused) {
      EXPECT_EQ(a.status, 403);
      EXPECT_EQ(a.body, R"({"error":"model reload for another host name refused"})");
      EXPECT_EQ(server_stderr(server.process).find(path), std::string::npos);
    } else {
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, R"({"error":"model not found!"})");
    }
  }
  EXPECT_NE(server_stderr(server.process)
                .find("error: refused a model reload for the host name 'evil.example" + at),
            std::string::npos);
}

}  // namespace
