// How a request that is over reaches the request log and the metrics: its outcome read from its
// status, what its handler reported and what the transport saw; the log line's fields; the
// metrics' series by outcome and reason, the wait histogram and the audio total, in a text that
// promtool accepts.
#include "server/records/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "server/records/request_log.h"
#include "server/records/request_outcome.h"
#include "server/records/route_names.h"
#include "tests/support/program_runner.h"

namespace {

// Hand-built requests and finished answers go through three consumers: the outcome reader, the log
// line and the metrics. The two helpers supply the fixed values, and each test then changes only
// the status, flags or report fields it is about. The log test compares whole lines, whereas the
// metrics test records several requests into one object and looks for single lines in its text.
http_request request_on(const char* route, const char* method, const char* path) {
  http_request request;
  request.method = method;
  request.path = path;
  request.route.label = route;
  request.request_id = "4f9c2a1e0b7d3c55";
  request.remote_addr = "127.0.0.1";
  return request;
}

// The 2 seconds and 321 bytes set here reappear in the expected log lines as time=2.000s and
// bytes=321. Wait, decoding and audio are left at their defaults, and the log line then omits
// those fields.
answered_request answered_with(int status, const std::string& failure = "") {
  answered_request answered;
  answered.status = status;
  answered.bytes_sent = 321;
  answered.seconds = 2;
  answered.report.failure = failure;
  return answered;
}

// The status alone does not decide: a 200 is an error when the handler reported a failure, and cut
// when the transport cut the stream. A 500 with a reported failure takes that as its reason and
// falls back to "internal" without one. Requests that left or were cut carry no reason.
TEST(RequestOutcome, FromTheHandlersReportThenTheStatus) {
  answered_request left = answered_with(status_client_left);
  left.left = true;
  answered_request cut = answered_with(status_cut_off);
  cut.cut = true;
  cut.left = false;
  // A stream has sent its status before it is cut, so the 200 stays and only the flag tells.
  answered_request cut_stream = answered_with(200);
  cut_stream.cut = true;
  const struct {
    const char* name;
    answered_request answered;
    const char* outcome;
    const char* reason;
  } cases[] = {
      {"a transcription", answered_with(200), "ok", ""},
      {"a failed conversion answered 200", answered_with(200, failure_conversion), "error",
       "conversion"},
      {"a malformed field answered 500", answered_with(500, failure_fields), "error", "fields"},
      {"an exception's 500", answered_with(500), "error", "internal"},
      {"a refused key", answered_with(401), "error", "refused"},
      {"a refused origin", answered_with(403), "error", "refused"},
      {"nothing at the path", answered_with(404), "error", "not_found"},
      {"a body over the limit", answered_with(413), "error", "too_large"},
      {"a full queue", answered_with(503), "error", "busy"},
      {"a compressed body", answered_with(415), "error", "bad_request"},
      {"a client that left", left, "left", ""},
      {"cut by the drain before its answer", cut, "cut", ""},
      {"a stream cut by the drain", cut_stream, "cut", ""},
      {"a live session", answered_with(101), "ok", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const request_outcome outcome = outcome_of(c.answered);
    EXPECT_STREQ(outcome.outcome, c.outcome);
    EXPECT_EQ(outcome.reason, c.reason);
  }
}

TEST(RequestLog, TheLineTellsTheOutcomeTheWaitTheDecodingAndTheAudio) {
  // The last three digits of the millisecond count, 123, must survive as the fraction of the
  // printed UTC second.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797893881123));
  const std::string start =
      "2026-12-21T22:58:01.123Z id=4f9c2a1e0b7d3c55 client=127.0.0.1 POST /inference status=200 "
      "bytes=321 time=2.000s ";

  // The expected rtf is the whole request time over the audio, 2 / 4 = 0.500; the decoding time
  // alone would give 0.125.
  answered_request queued = answered_with(200);
  queued.report.wait_s = 1.25;
  queued.report.decode_s = 0.5;
  queued.report.audio_s = 4;
  answered_request failed = answered_with(200, failure_conversion);
  answered_request left_waiting = answered_with(status_client_left);
  left_waiting.left = true;
  left_waiting.report.wait_s = 0.75;
  const struct {
    const char* name;
    answered_request answered;
    std::string rest;
  } cases[] = {
      {"queued", queued, "outcome=ok wait=1.250s decode=0.500s audio=4.000s rtf=0.500"},
      {"failed", failed, "outcome=error reason=conversion"},
      {"left while it waited", left_waiting, "outcome=left wait=0.750s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http_request request = request_on(route_inference, "POST", "/inference");
    std::string expected = start + c.rest;
    // The shared start says status=200, so the row of the client that left swaps those 10
    // characters for its own status.
    if (c.answered.status != 200) {
      expected.replace(expected.find("status=200"), 10,
                       "status=" + std::to_string(c.answered.status));
    }
    EXPECT_EQ(request_log_line(request, c.answered, at), expected);
  }

  // A live session's audio, without a time over it: the session lasts as long as its speaker.
  answered_request session = answered_with(101);
  // With 2 s of request time and 3.5 s of audio an rtf could be computed, yet the expected line
  // ends at audio=.
  session.report.audio_s = 3.5;
  EXPECT_EQ(request_log_line(request_on(route_live, "GET", "/live"), session, at),
            "2026-12-21T22:58:01.123Z id=4f9c2a1e0b7d3c55 client=127.0.0.1 GET /live status=101 "
            "bytes=321 time=2.000s outcome=ok audio=3.500s");
}

TEST(Metrics, CountOutcomesReasonsWaitsAndLiveAudioInATextPromtoolAccepts) {
  // All the requests below add to this one object, so the expected counts are sums over the whole
  // test.
  server_metrics metrics;
  const http_request inference = request_on(route_inference, "POST", "/inference");
  answered_request transcribed = answered_with(200);
  // Histogram buckets are cumulative: 0.003 s counts in le="0.005" and in all larger ones, while
  // the 7 s wait set below first counts in le="10", which therefore reads 2. The sum is 7.003.
  transcribed.report.wait_s = 0.003;
  transcribed.report.decode_s = 1;
  transcribed.report.audio_s = 2;
  answered_request queued = transcribed;
  queued.report.wait_s = 7;
  record_request(metrics, inference, transcribed);
  record_request(metrics, inference, queued);
  // Two conversion failures and one audio failure share a single requests series with the count 3,
  // but split into 2 and 1 in the errors series by reason.
  record_request(metrics, inference, answered_with(200, failure_conversion));
  record_request(metrics, inference, answered_with(200, failure_conversion));
  record_request(metrics, inference, answered_with(200, failure_audio));
  answered_request session = answered_with(101);
  // The audio total is 2 + 2 + 30 = 34 seconds, while the duration count stays at 2.
  session.report.audio_s = 30;
  record_request(metrics, request_on(route_live, "GET", "/live"), session);
  answered_request cut = answered_with(status_cut_off);
  // A cut request gets its own outcome in the requests series, under status 444, and adds nothing
  // to the errors.
  cut.cut = true;
  record_request(metrics, inference, cut);

  const std::string text = metrics_text(metrics, metrics_gauges{});
  for (const char* line : {
           "velmora_requests_total{route=\"inference\",status=\"200\",outcome=\"ok\"} 2\n",
           "velmora_requests_total{route=\"inference\",status=\"200\",outcome=\"error\"} 3\n",
           "velmora_requests_total{route=\"inference\",status=\"444\",outcome=\"cut\"} 1\n",
           "velmora_requests_total{route=\"live\",status=\"101\",outcome=\"ok\"} 1\n",
           "velmora_request_errors_total{route=\"inference\",reason=\"conversion\"} 2\n",
           "velmora_request_errors_total{route=\"inference\",reason=\"audio\"} 1\n",
           // Only the two that waited for the engine: the 3 ms one in the first bucket, the
           // seven seconds one past five.
           "velmora_engine_wait_seconds_bucket{route=\"inference\",le=\"0.005\"} 1\n",
           "velmora_engine_wait_seconds_bucket{route=\"inference\",le=\"5\"} 1\n",
           "velmora_engine_wait_seconds_bucket{route=\"inference\",le=\"10\"} 2\n",
           "velmora_engine_wait_seconds_sum{route=\"inference\"} 7.003\n",
           "velmora_engine_wait_seconds_count{route=\"inference\"} 2\n",
           // The files' lengths; the live session's audio counts in the total only.
           "velmora_audio_duration_seconds_count 2\n",
           "velmora_audio_seconds_total 34\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // Successful and cut requests have an empty reason, which must not turn into an errors series of
  // its own.
  EXPECT_EQ(text.find("reason=\"\""), std::string::npos) << text;

  // promtool reads the metrics text from standard input and exits with a status other than 0 when
  // it cannot parse it or finds a lint problem.
  program_run check;
  check.args = {"promtool", "check", "metrics"};
  check.input = text;
  const program_result checked = run_captured(check);
  // A machine without promtool fails the test here instead of skipping the check.
  ASSERT_TRUE(checked.started) << "promtool (Debian's prometheus package) is not installed";
  EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
}

}  // namespace
