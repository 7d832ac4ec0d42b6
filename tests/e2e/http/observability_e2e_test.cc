// What an operator reads of a running server, over loopback with real speech: the request log
// line of every kind of answer and its outcome, the request id passed through or made up, the
// metrics in Prometheus's format (checked by promtool) counting what was asked, a failed
// conversion told apart from a success in both though its answer says 200, and the health
// answer's fields while a transcription runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/busy_engine.h"
#include "tests/support/program_runner.h"
#include "tests/support/raw_connection.h"
#include "tests/support/raw_http.h"
#include "tests/support/running_server.h"
#include "tests/support/temp_files.h"

namespace {

constexpr int answer_limit_s = 600;

// The lines of the server's standard error that name this request id: its request log line,
// and the lines written while it was served.
std::vector<std::string> log_lines_of(const server_process& server, const std::string& id) {
  std::vector<std::string> lines;
  const std::string out = server_stderr(server);
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    if (line.find(" id=" + id + " ") != std::string::npos) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

std::string with_id(const std::string& request, const std::string& id) {
  return with_header(request, "X-Request-Id: " + id);
}

TEST(RequestLog, EveryKindOfAnswerGetsOneLineWithItsFields) {
  const std::string key_dir = make_temp_dir("velmora-log-");
  write_file(key_dir + "/key", "log-key\n");
  running_server server({"--api-key-file", key_dir + "/key"}, {}, key_dir);
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;
  const std::string key = "Authorization: Bearer log-key";

  const std::string upload =
      form_request("/inference", {file_part(short_speech(), "clip.wav", "audio/wav")});
  const struct {
    const char* id;
    std::string request;
    int status;
    const char* method_and_path;
    bool transcribed;  // waited for the engine, ran it and says how much audio
    const char* outcome;
    const char* reason;  // "": none
  } cases[] = {
      {"log-transcription", with_header(upload, key), 200, "POST /inference", true, "ok", ""},
      {"log-not-found", with_header(bodiless_request("GET", "/no/such/page"), key), 404,
       "GET /no/such/page", false, "error", "not_found"},
      // A number field that holds no number escapes the handler: 500.
      {"log-failure",
       with_header(form_request("/inference", {file_part(short_speech(), "c.wav", "audio/wav"),
                                               field("beam_size", "wide")}),
                   key),
       500, "POST /inference", false, "error", "fields"},
      // The endpoints' own error answers say 200.
      {"log-no-wav",
       with_header(form_request("/inference", {file_part("plain text", "t.txt", "text/plain")}),
                   key),
       200, "POST /inference", false, "error", "audio"},
      {"log-refusal", upload, 401, "POST /inference", false, "error", "refused"},
      {"log-health", bodiless_request("GET", "/health"), 200, "GET /health", false, "ok", ""},
      // Control characters of the path reach the console escaped.
      {"log-escaped", with_header(bodiless_request("GET", "/a%0Aforged%20line"), key), 404,
       "GET /a\\nforged%20line", false, "error", "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const http_answer answer =
        only_answer(exchange_request(port, with_id(c.request, c.id), answer_limit_s));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(header_value(answer, "X-Request-Id"), c.id);
    const std::string logged = std::string(" id=") + c.id + " client=";
    ASSERT_TRUE(wait_for_output(server.process, logged, true, 10));
    std::vector<std::string> lines;
    for (const std::string& line : log_lines_of(server.process, c.id)) {
      if (line.find(logged) != std::string::npos) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 1u) << server_stderr(server.process);
    const std::regex shape(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z id=\S+ client=127\.0\.0\.1 )"
        R"((\S+ \S+) status=(\d+) bytes=(\d+) time=\d+\.\d{3}s outcome=(\w+)( reason=(\w+))?)"
        R"(( wait=\d+\.\d{3}s decode=\d+\.\d{3}s audio=\d+\.\d{3}s rtf=\d+\.\d{3})?)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, shape)) << lines[0];
    EXPECT_EQ(m[1].str(), c.method_and_path);
    EXPECT_EQ(std::stoi(m[2].str()), c.status);
    EXPECT_GT(std::stoul(m[3].str()), answer.body.size());
    EXPECT_EQ(m[4].str(), c.outcome);
    EXPECT_EQ(m[6].str(), c.reason);
    EXPECT_EQ(m[7].matched, c.transcribed) << lines[0];
  }
  EXPECT_EQ(server_stderr(server.process).find("\nforged"), std::string::npos);
  // A refusal's own line, written before any handler ran, names the request too.
  EXPECT_NE(server_stderr(server.process)
                .find(" id=log-refusal error: refused POST /inference from 127.0.0.1: missing API "
                      "key\n"),
            std::string::npos)
      << server_stderr(server.process);
}

TEST(RequestLog, AnIdThatCannotGoIntoALogIsReplacedByOneOfTheServers) {
  running_server server({});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;
  for (const std::string& sent : {std::string(65, 'x'), std::string("two words"), std::string()}) {
    SCOPED_TRACE(sent);
    std::string request = bodiless_request("GET", "/health");
    if (!sent.empty()) request = with_id(request, sent);
    const http_answer answer = only_answer(exchange_request(port, request, 30));
    const std::string made = header_value(answer, "X-Request-Id");
    EXPECT_TRUE(std::regex_match(made, std::regex("[0-9a-f]{16}"))) << made;
    ASSERT_TRUE(wait_for_output(server.process, " id=" + made + " ", true, 10));
  }
}

TEST(Metrics, PromtoolAcceptsThemAndTheyCountTheLoad) {
  running_server server({"-t", "1"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;
  // Two transcriptions, one request nothing serves, three health checks.
  const std::string upload =
      form_request("/inference", {file_part(short_speech(), "clip.wav", "audio/wav")});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(only_answer(exchange_request(port, upload, answer_limit_s)).status, 200);
  }
  EXPECT_EQ(only_answer(exchange_request(port, bodiless_request("GET", "/nope"), 30)).status, 404);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(only_answer(exchange_request(port, bodiless_request("GET", "/health"), 30)).status,
              200);
  }
  const http_answer metrics =
      only_answer(exchange_request(port, bodiless_request("GET", "/metrics"), 30));
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(header_value(metrics, "Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
  const std::string& text = metrics.body;
  for (const char* line : {
           "velmora_requests_total{route=\"inference\",status=\"200\",outcome=\"ok\"} 2\n",
           "velmora_requests_total{route=\"other\",status=\"404\",outcome=\"error\"} 1\n",
           "velmora_requests_total{route=\"health\",status=\"200\",outcome=\"ok\"} 3\n",
           "velmora_request_errors_total{route=\"other\",reason=\"not_found\"} 1\n",
           "velmora_request_duration_seconds_count{route=\"inference\"} 2\n",
           "velmora_engine_wait_seconds_count{route=\"inference\"} 2\n",
           "velmora_audio_duration_seconds_count 2\n",
           "velmora_audio_duration_seconds_bucket{le=\"1\"} 2\n",
           "velmora_audio_seconds_total 2\n",
           "velmora_queue_length 0\n",
           "velmora_live_sessions 0\n",
           "velmora_reloads_total{outcome=\"loaded\"} 0\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // Two transcriptions held the engine for a while.
  std::smatch busy;
  ASSERT_TRUE(std::regex_search(text, busy,
                                std::regex("\nvelmora_engine_busy_seconds_total ([0-9.e+-]+)\n")))
      << text;
  EXPECT_GT(std::stod(busy[1].str()), 0.0);
  EXPECT_TRUE(std::regex_search(text, std::regex("\nvelmora_model_load_seconds [0-9.e-]+\n")))
      << text;
  EXPECT_TRUE(std::regex_search(
      text, std::regex("\nvelmora_model_info\\{name=\"[^\"]*quav-base\\.en\\.bin\","
                       "kind=\"pocketsphinx\"\\} 1\n")))
      << text;

  program_run check;
  check.args = {"promtool", "check", "metrics"};
  check.input = text;
  const program_result checked = run_captured(check);
  ASSERT_TRUE(checked.started) << "promtool (Debian's prometheus package) is not installed";
  EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
}

// What failed is counted as failed, in the log and the metrics, though the answer (which
// callers read as it always was) says 200; the console's own error line names the request.
TEST(RequestLog, AFailedConversionIsAnErrorInTheLogTheMetricsAndTheConsole) {
  running_server server({"--convert"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;
  const std::string text_file = with_id(
      form_request("/inference", {file_part("no audio in here\n", "notes.txt", "text/plain")}),
      "log-text-file");
  const http_answer failed = only_answer(exchange_request(port, text_file, answer_limit_s));
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, R"({"error":"FFmpeg conversion failed."})");
  const std::string clip = with_id(
      form_request("/inference", {file_part(short_speech(), "clip.wav", "audio/wav")}), "log-clip");
  EXPECT_EQ(only_answer(exchange_request(port, clip, answer_limit_s)).status, 200);

  ASSERT_TRUE(wait_for_output(server.process, " id=log-clip client=", true, 10));
  std::string request_line, error_line;
  for (const std::string& line : log_lines_of(server.process, "log-text-file")) {
    if (line.find(" POST /inference ") != std::string::npos) request_line = line;
    if (line.find(" error: FFmpeg conversion failed.") != std::string::npos) error_line = line;
  }
  EXPECT_NE(request_line.find(" status=200 "), std::string::npos) << request_line;
  EXPECT_NE(request_line.find(" outcome=error reason=conversion"), std::string::npos)
      << request_line;
  EXPECT_EQ(request_line.find(" decode="), std::string::npos) << "it never reached the engine";
  EXPECT_TRUE(std::regex_match(
      error_line,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z id=log-text-file error: .*)")))
      << server_stderr(server.process);
  // Its other lines carry the id too: "Received request:" is on standard output.
  EXPECT_NE(server_stdout(server.process).find(" id=log-text-file Received request: notes.txt\n"),
            std::string::npos)
      << server_stdout(server.process);
  // So do a run's lines on standard error, from system_info to the request's log line, without
  // the blank lines that set them apart on a terminal.
  const std::string err = server_stderr(server.process);
  const size_t run = err.find(" id=log-clip system_info: n_threads = ");
  ASSERT_NE(run, std::string::npos) << err;
  const std::string run_lines = err.substr(run, err.find(" id=log-clip client=") - run);
  EXPECT_NE(run_lines.find(" id=log-clip operator (): processing 'clip.wav' "), std::string::npos)
      << run_lines;
  EXPECT_EQ(run_lines.find("\n\n"), std::string::npos) << run_lines;

  const std::string metrics =
      only_answer(exchange_request(port, bodiless_request("GET", "/metrics"), 30)).body;
  for (const char* line : {
           "velmora_requests_total{route=\"inference\",status=\"200\",outcome=\"error\"} 1\n",
           "velmora_requests_total{route=\"inference\",status=\"200\",outcome=\"ok\"} 1\n",
           "velmora_request_errors_total{route=\"inference\",reason=\"conversion\"} 1\n",
       }) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  }
}

TEST(Health, TellsAMonitorWhatTheServerDoesWhileItTranscribes) {
  running_server server({"-t", "1"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;
  const auto health = [port] {
    return only_answer(exchange_request(port, bodiless_request("GET", "/health"), 30)).body;
  };
  const std::regex fields(
      R"(\{"status":"ok","model":"[^"]*quav-base\.en\.bin","busy":(true|false),"queue":(\d+),)"
      R"("live_sessions":0,"uptime_s":\d+,)"
      // Which model serves, after the older fields.
      R"("model_name":"[^"]*quav-base\.en\.bin","model_kind":"pocketsphinx"\})");
  std::smatch m;
  const std::string idle = health();
  ASSERT_TRUE(std::regex_match(idle, m, fields)) << idle;
  EXPECT_EQ(m[1].str(), "false");

  long_transcription running, waiting;
  running.rounds = waiting.rounds = 1;
  ASSERT_TRUE(start_long_transcription(server.process, running));
  post_long_transcription(port, waiting);
  std::string busy;
  for (int i = 0; i < 100; ++i) {
    busy = health();
    if (busy.find("\"queue\":1") != std::string::npos) break;
  }
  ASSERT_TRUE(std::regex_match(busy, m, fields)) << busy;
  EXPECT_EQ(m[1].str(), "true");
  EXPECT_EQ(m[2].str(), "1");
}

}  // namespace
