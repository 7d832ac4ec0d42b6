// Streamed answers against the scripted engine, with the answer's stream driven as the transport
// drives it (on the handler's thread, once the handler has returned): the events of the segments
// the engine announces, the last event, the run failure and the abort that real speech does not
// produce on demand, and the engine lock that outlives the handler.
#include "server/handlers/transcript_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "server/handlers/inference_handler.h"
#include "tests/support/output_capture.h"
#include "tests/support/scripted_engine.h"
#include "tests/support/wav_images.h"

namespace {

using field_list = std::vector<std::pair<std::string, std::string>>;

std::string one_second_wav() { return wav_image(std::vector<int16_t>(16000, 0), 1, 16000); }

// One second, loud on the left only: the speaker guess says speaker 0.
std::string left_speaker_wav() {
  return stereo_wav_image(std::vector<int16_t>(16000, 8000), std::vector<int16_t>(16000, 0));
}

http_request form(const field_list& fields, const std::string& upload = one_second_wav()) {
  http_request request;
  if (!upload.empty()) request.parts.push_back({"file", upload, "one.wav", ""});
  for (const auto& [name, value] : fields) request.parts.push_back({name, value, "", ""});
  return request;
}

struct fixture {
  service_state state;
  http_answer response;
  std::string out;
  std::string err;

  explicit fixture(const decode_settings& command_line = {}) {
    state.inference.defaults = command_line;
    state.engine.context = scripted_context();
    state.inference.program_name = "velmora-test";
  }

  void handle(const http_request& request) {
    capture([&] { handle_inference(request, response, state.inference, state.engine); });
  }

  void capture(const std::function<void()>& work) {
    err += captured_output(stderr, [&] { out += captured_output(stdout, work); });
  }

  bool lock_free() {
    if (!state.engine.engine_lock.try_lock()) return false;
    state.engine.engine_lock.unlock();
    return true;
  }
};

// What the stream wrote, as the transport's chunked writer would see it.
struct provided {
  int writes_after_refusal = 0;  // writes tried after one returned false
  std::string body;              // the events, keep-alive comments removed
  int keep_alives = 0;
};

provided provide(fixture& f, bool client_stays = true) {
  provided p;
  event_sink sink;
  std::string written;
  bool refused = false;
  sink.write = [&](const std::string& piece) {
    if (refused) ++p.writes_after_refusal;
    if (!client_stays) {
      refused = true;
      return false;
    }
    written += piece;
    return true;
  };
  f.capture([&] { f.response.stream(sink); });
  for (size_t at = 0; at < written.size();) {
    const size_t end = written.find("\n\n", at);
    const std::string event = written.substr(at, end == std::string::npos ? end : end - at + 2);
    if (event == ":\n\n") {
      ++p.keep_alives;
    } else {
      p.body += event;
    }
    at = end == std::string::npos ? written.size() : end + 2;
  }
  return p;
}

std::string delta(const std::string& text) {
  return "data: " +
         nlohmann::ordered_json{{"type", "transcript.text.delta"}, {"delta", text}}.dump() + "\n\n";
}

std::string done(const std::string& text) {
  return "data: " +
         nlohmann::ordered_json{{"type", "transcript.text.done"}, {"text", text}}.dump() + "\n\n";
}

std::string error_event(const std::string& reason) {
  return "data: " + nlohmann::ordered_json{{"type", "error"}, {"error", reason}}.dump() + "\n\n";
}

scripted_run three_segments() {
  scripted_run run;
  run.segments = {{" one", 0, 30, {}}, {" two", 30, 60, {}}, {" three", 60, 100, {}}};
  run.announced = {1, 2};
  return run;
}

}  // namespace

TEST(TranscriptStream, EachSegmentAsItComesThenTheWholeTextOfTheAnswerWithoutStream) {
  const struct {
    const char* name;
    field_list fields;
    std::string upload;
    std::string pieces[3];
  } cases[] = {
      {"json", {{"stream", "true"}}, one_second_wav(), {" one\n", " two\n", " three\n"}},
      {"text",
       {{"stream", "yes"}, {"response_format", "text"}},
       one_second_wav(),
       {" one\n", " two\n", " three\n"}},
      {"speaker labels are part of the pieces",
       {{"stream", "1"}, {"diarize", "y"}},
       left_speaker_wav(),
       {"(speaker 0) one\n", "(speaker 0) two\n", "(speaker 0) three\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_engine_run(three_segments());
    fixture streaming;
    streaming.handle(form(c.fields, c.upload));
    EXPECT_EQ(streaming.response.content_type, "text/event-stream");
    EXPECT_EQ(streaming.response.status, 200);
    EXPECT_TRUE(streaming.response.body.empty());
    ASSERT_TRUE(streaming.response.stream);
    const provided p = provide(streaming);
    const std::string whole = c.pieces[0] + c.pieces[1] + c.pieces[2];
    EXPECT_EQ(p.body, delta(c.pieces[0]) + delta(c.pieces[1]) + delta(c.pieces[2]) + done(whole));

    // The same request without stream.
    field_list plain;
    for (const auto& field : c.fields) {
      if (field.first != "stream") plain.push_back(field);
    }
    script_engine_run(three_segments());
    fixture answered;
    answered.handle(form(plain, c.upload));
    const std::string& body = answered.response.body;
    const std::string text = answered.response.content_type == "application/json"
                                 ? nlohmann::json::parse(body)["text"].get<std::string>()
                                 : body;
    EXPECT_EQ(text, whole);
  }
}

TEST(TranscriptStream, OnlyTheFourSwitchWordsStream) {
  for (const char* on : {"true", "1", "yes", "y"}) {
    script_engine_run({});
    fixture f;
    f.handle(form({{"stream", on}}));
    EXPECT_EQ(f.response.content_type, "text/event-stream") << on;
    EXPECT_TRUE(f.response.stream) << on;
  }
  for (const char* off : {"false", "0", "no", "", "True", "on"}) {
    script_engine_run({});
    fixture f;
    f.handle(form({{"stream", off}}));
    EXPECT_EQ(f.response.body, R"({"text":""})") << off;
    EXPECT_FALSE(f.response.stream) << off;
    EXPECT_TRUE(f.lock_free());
  }
}

TEST(TranscriptStream, TheConsoleStillShowsTheSegments) {
  decode_settings command_line;
  command_line.print_realtime = true;
  command_line.no_timestamps = true;
  script_engine_run(three_segments());
  fixture f(command_line);
  f.handle(form({{"stream", "y"}}));
  const provided p = provide(f);
  EXPECT_NE(p.body.find("transcript.text.done"), std::string::npos) << p.body;
  EXPECT_NE(f.out.find("\n one two three"), std::string::npos) << f.out;
}

TEST(TranscriptStream, TheRunKeepsTheLockAndTheRequestFieldsAfterTheHandlerReturned) {
  decode_settings command_line;
  command_line.prompt = "from the command line";
  script_engine_run(three_segments());
  auto f = std::make_unique<fixture>(command_line);
  f->handle(form({{"stream", "y"}, {"prompt", "zebra"}}));
  // What the next request starts from is the command line's, but the engine is still this
  // request's.
  EXPECT_EQ(f->state.inference.defaults.prompt, "from the command line");
  EXPECT_FALSE(f->state.inference.defaults.stream);
  EXPECT_FALSE(f->lock_free());
  EXPECT_EQ(last_recorded_run().calls, 0);
  EXPECT_NE(provide(*f).body.find("transcript.text.done"), std::string::npos);
  EXPECT_EQ(last_recorded_run().calls, 1);
  EXPECT_EQ(last_recorded_run().initial_prompt, "zebra");
  EXPECT_FALSE(f->lock_free());
  f->response = http_answer();
  EXPECT_TRUE(f->lock_free());
  // The next request runs on the command line's prompt.
  script_engine_run(three_segments());
  f->handle(form({}));
  EXPECT_EQ(last_recorded_run().initial_prompt, "from the command line");
  f->response = http_answer();

  // A client that left before the body began: the answer is dropped unwritten, and the
  // engine never runs.
  script_engine_run(three_segments());
  fixture unsent;
  {
    http_answer dropped;
    unsent.capture([&] {
      handle_inference(form({{"stream", "y"}}), dropped, unsent.state.inference,
                       unsent.state.engine);
    });
    EXPECT_FALSE(unsent.lock_free());
  }
  EXPECT_TRUE(unsent.lock_free());
  EXPECT_EQ(last_recorded_run().calls, 0);
}

TEST(TranscriptStream, AFailedRunEndsTheStreamWithAnErrorEvent) {
  scripted_run run = three_segments();
  run.announced = {1};
  script_engine_run(run, 1);
  fixture f;
  f.handle(form({{"stream", "y"}}));
  const provided p = provide(f);
  EXPECT_EQ(p.body, delta(" one\n") + error_event("failed to process audio"));
  EXPECT_NE(f.err.find("velmora-test: failed to process audio\n"), std::string::npos) << f.err;
}

TEST(TranscriptStream, AClientThatLeftStopsTheRun) {
  scripted_run run;
  run.until_aborted = true;
  script_engine_run(run);
  fixture f;
  f.handle(form({{"stream", "y"}}));
  const auto start = std::chrono::steady_clock::now();
  const provided p = provide(f, false);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(p.body, "");
  EXPECT_EQ(p.writes_after_refusal, 0) << "nothing is sent once the client has gone";
  EXPECT_TRUE(last_recorded_run().aborted);
  // The scripted run would go on for 10 s if nobody stopped it.
  EXPECT_LT(seconds, 5.0);
  EXPECT_NE(f.err.find("the client has gone"), std::string::npos) << f.err;
}

// An event-stream client reads a JSON body as a stream without events, so with stream every
// error found before the run is the one event that ends a failed run, and the engine stays free;
// without stream the same requests keep their JSON answers.
TEST(TranscriptStream, OtherFormatsAndEarlierErrorsAnswerOneErrorEventAndRunNothing) {
  const std::string no_stream_format = "stream needs response_format json or text";
  const struct {
    const char* name;
    field_list fields;
    std::string upload;
    std::string reason;
  } cases[] = {
      {"srt", {{"response_format", "srt"}}, one_second_wav(), no_stream_format},
      {"vtt", {{"response_format", "vtt"}}, one_second_wav(), no_stream_format},
      {"verbose_json", {{"response_format", "verbose_json"}}, one_second_wav(), no_stream_format},
      {"an unknown format", {{"response_format", "JSON"}}, one_second_wav(), no_stream_format},
      {"no file", {}, "", "no 'file' field in the request"},
      {"unreadable audio", {}, "RIFF but not a WAV file", "failed to read WAV file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    field_list fields = c.fields;
    fields.push_back({"stream", "true"});
    script_engine_run(three_segments());
    fixture f;
    f.handle(form(fields, c.upload));
    EXPECT_EQ(f.response.status, 200);
    EXPECT_EQ(f.response.content_type, "text/event-stream");
    EXPECT_EQ(f.response.body, error_event(c.reason));
    EXPECT_FALSE(f.response.stream);
    EXPECT_EQ(last_recorded_run().calls, 0);
    EXPECT_TRUE(f.lock_free());
    EXPECT_FALSE(f.state.inference.defaults.stream);
    EXPECT_EQ(f.state.inference.defaults.response_format, format_json);
  }
  for (const auto& c : cases) {
    if (c.reason == no_stream_format) continue;  // the stream's own error
    SCOPED_TRACE(c.name);
    script_engine_run(three_segments());
    fixture f;
    f.handle(form(c.fields, c.upload));
    EXPECT_EQ(f.response.status, 200);
    EXPECT_EQ(f.response.content_type, "application/json");
    EXPECT_EQ(f.response.body, R"({"error":")" + c.reason + R"("})");
  }
}

// A malformed number stops the reading of the fields before stream's is read; the stream still
// gets its error as an event, with the 500 of the answer without stream, which the exception
// hook makes.
TEST(TranscriptStream, AMalformedNumberIsAnErrorEventWithStatus500) {
  script_engine_run(three_segments());
  fixture f;
  f.handle(form({{"temperature", "hot"}, {"stream", "y"}}));
  EXPECT_EQ(f.response.status, 500);
  EXPECT_EQ(f.response.content_type, "text/event-stream");
  EXPECT_EQ(f.response.body, error_event("invalid stof argument"));
  EXPECT_FALSE(f.response.stream);
  EXPECT_EQ(last_recorded_run().calls, 0);
  EXPECT_TRUE(f.lock_free());
  EXPECT_FALSE(f.state.inference.defaults.stream);

  // Without stream the number goes on to the hook as before (the capture is not unwound).
  fixture plain;
  EXPECT_THROW(handle_inference(form({{"temperature", "hot"}, {"stream", "no"}}), plain.response,
                                plain.state.inference, plain.state.engine),
               std::invalid_argument);
  EXPECT_TRUE(plain.lock_free());
}
