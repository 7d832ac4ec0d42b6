// Streamed answers of the built server with the shipped model over loopback HTTP, on a reading
// of three minutes (the LibriVox clips joined with pauses): the first segment arrives well
// before the run ends, the streamed text is the answer without stream, and a client that
// leaves after the first segment frees the engine for the next request at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/http_session.h"
#include "tests/support/librivox.h"
#include "tests/support/running_server.h"
#include "tests/support/wav_images.h"

namespace {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point start) {
  return std::chrono::duration<double>(steady::now() - start).count();
}

// What a streaming client saw.
struct event_stream {
  bool completed = false;  // the client read the answer to its end
  int status = 0;
  std::string content_type;
  std::string content_encoding;
  std::vector<json> events;       // the data of each event, in order
  std::vector<double> arrival_s;  // when each event arrived, seconds from the request's start
  int comments = 0;               // comment lines, which carry nothing
};

// The multipart body of a form, as a browser sends it.
std::string multipart_body(const httplib::MultipartFormDataItems& items,
                           const std::string& boundary) {
  std::string body;
  for (const httplib::MultipartFormData& item : items) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + item.name + "\"";
    if (!item.filename.empty()) body += "; filename=\"" + item.filename + "\"";
    body += "\r\n";
    if (!item.content_type.empty()) body += "Content-Type: " + item.content_type + "\r\n";
    body += "\r\n" + item.content + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

// POSTs the form to the inference path and reads the answer's events as they arrive, the body
// taken as it comes off the wire (no decompression; the client accepts compressed answers as
// browsers do). With leave_after, the client closes the connection once that many events have
// arrived.
event_stream read_events(const server_process& server, const httplib::MultipartFormDataItems& items,
                         size_t leave_after = 0) {
  const std::string boundary = "velmora-stream-test-boundary";
  httplib::Request request;
  request.method = "POST";
  request.path = "/inference";
  request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                     {"Accept-Encoding", "gzip, deflate, br"}};
  request.body = multipart_body(items, boundary);

  event_stream stream;
  std::string pending;
  const steady::time_point start = steady::now();
  request.response_handler = [&](const httplib::Response& response) {
    stream.status = response.status;
    stream.content_type = response.get_header_value("Content-Type");
    stream.content_encoding = response.get_header_value("Content-Encoding");
    return true;
  };
  request.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
    pending.append(data, size);
    for (size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
      const std::string event = pending.substr(0, end);
      pending.erase(0, end + 2);
      if (event.compare(0, 6, "data: ") == 0) {
        stream.events.push_back(json::parse(event.substr(6)));
        stream.arrival_s.push_back(seconds_since(start));
      } else if (event.compare(0, 1, ":") == 0) {
        ++stream.comments;
      } else {
        ADD_FAILURE() << "not an event: " << event;
      }
    }
    return leave_after == 0 || stream.events.size() < leave_after;
  };
  std::unique_ptr<httplib::Client> client = client_for(server);
  client->set_decompress(false);
  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  stream.completed = client->send(request, response, error);
  EXPECT_TRUE(pending.empty()) << pending;
  return stream;
}

// The deltas joined, checking that every event but the last is a delta.
std::string joined_deltas(const event_stream& stream) {
  std::string text;
  for (size_t i = 0; i + 1 < stream.events.size(); ++i) {
    EXPECT_EQ(stream.events[i]["type"], "transcript.text.delta") << stream.events[i];
    text += stream.events[i]["delta"].get<std::string>();
  }
  return text;
}

// Seconds the server takes to answer a non-streaming request for this upload.
double answer_seconds(const server_process& server, const std::string& wav, std::string& text) {
  const steady::time_point start = steady::now();
  const httplib::Result answer = post_form(server, "/inference", {file_part(wav)});
  const double seconds = seconds_since(start);
  EXPECT_TRUE(answer);
  if (answer) text = json::parse(answer->body)["text"].get<std::string>();
  return seconds;
}

}  // namespace

TEST(StreamE2e, ThreeMinutesStreamAsTheyAreRecognisedAndALeavingClientFreesTheEngine) {
  const std::string reading = librivox_join(180);
  ASSERT_FALSE(reading.empty()) << "the LibriVox clips of pocketsphinx-testdata are missing";
  const librivox_clip short_clip = librivox_clip_named("0880");
  const std::string short_wav = read_file(short_clip.path);
  running_server server({"-t", "4"});  // pieces decoded side by side, streamed in order
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const server_process& process = server.process;

  // The short clip on an idle engine, once to create the decoders and once to time it.
  std::string short_text;
  answer_seconds(process, short_wav, short_text);
  const double idle_s = answer_seconds(process, short_wav, short_text);
  EXPECT_FALSE(short_text.empty());

  std::string whole;
  answer_seconds(process, reading, whole);
  ASSERT_GT(words_of(whole).size(), 300u) << whole;

  const event_stream stream =
      read_events(process, {file_part(reading), form_field("stream", "true")});
  EXPECT_TRUE(stream.completed);
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.content_type, "text/event-stream");
  EXPECT_EQ(stream.content_encoding, "") << "a compressed stream would hold its events back";
  ASSERT_GE(stream.events.size(), 10u);
  const json& last = stream.events.back();
  EXPECT_EQ(last["type"], "transcript.text.done") << last;
  EXPECT_EQ(joined_deltas(stream), last["text"]);
  EXPECT_EQ(last["text"], whole);
  const double first_s = stream.arrival_s.front();
  const double end_s = stream.arrival_s.back();
  EXPECT_LT(first_s, end_s / 2) << "first delta after " << first_s << " s of " << end_s << " s";

  // A client that leaves after the first delta; the short clip is posted right after it.
  const event_stream left =
      read_events(process, {file_part(reading), form_field("stream", "1")}, 1);
  EXPECT_FALSE(left.completed);
  // The deltas of segments that the engine finished together arrive together.
  ASSERT_GE(left.events.size(), 1u);
  EXPECT_LT(left.events.size(), stream.events.size());
  EXPECT_EQ(left.events.back()["type"], "transcript.text.delta");
  std::string after_text;
  const double after_s = answer_seconds(process, short_wav, after_text);
  EXPECT_EQ(after_text, short_text);
  std::printf(
      "first delta %.2f s, done %.2f s; short clip idle %.2f s, after a client left %.2f s\n",
      first_s, end_s, idle_s, after_s);
  // Waiting behind the rest of the reading would add end_s - first_s. The bound is a share of
  // that, measured in the same run, so a machine that is busy with other work (which slows the
  // reading and the short clip alike) does not fail it.
  EXPECT_LT(after_s, idle_s + (end_s - first_s) / 4)
      << "idle " << idle_s << " s, reading " << end_s << " s";
  EXPECT_LT(after_s, end_s / 3) << "idle " << idle_s << " s";
  // The short clip may have run in a pause of the abandoned run, which ends once it goes on.
  EXPECT_TRUE(wait_for_output(process, "velmora_full_parallel: the run was aborted\n", true, 60))
      << "the run of the client that left went on";
}

TEST(StreamE2e, TextFormatStreamsTheTextAnswerAndErrorsBeforeTheRunAreOneErrorEvent) {
  running_server server({"--convert"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const server_process& process = server.process;
  const librivox_clip clip = librivox_clip_named("0870");
  const std::string wav = read_file(clip.path);

  const httplib::Result text_answer =
      post_form(process, "/inference", {file_part(wav), form_field("response_format", "text")});
  ASSERT_TRUE(text_answer);
  const event_stream stream = read_events(
      process, {file_part(wav), form_field("response_format", "text"), form_field("stream", "y")});
  EXPECT_TRUE(stream.completed);
  EXPECT_EQ(stream.content_type, "text/event-stream");
  ASSERT_GE(stream.events.size(), 2u);
  EXPECT_EQ(stream.events.back()["type"], "transcript.text.done");
  EXPECT_EQ(stream.events.back()["text"], text_answer->body);
  EXPECT_EQ(joined_deltas(stream), text_answer->body);

  // The stream's error is the error of the same request without stream, as the one event of an
  // event stream: what an event-stream client raises rather than reading no text.
  const struct {
    const char* name;
    httplib::MultipartFormDataItems items;
    std::string reason;  // empty: the error of the answer without stream
  } cases[] = {
      {"no file", {form_field("response_format", "json")}, ""},
      {"a conversion that fails", {file_part("no audio in here", "noise.mp3")}, ""},
      {"subtitles",
       {file_part(wav), form_field("response_format", "srt")},
       "stream needs response_format json or text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const httplib::Result plain = post_form(process, "/inference", c.items);
    httplib::MultipartFormDataItems streaming = c.items;
    streaming.push_back(form_field("stream", "true"));
    const httplib::Result streamed = post_form(process, "/inference", streaming);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(streamed);
    std::string reason = c.reason;
    if (reason.empty()) {
      EXPECT_EQ(plain->get_header_value("Content-Type"), "application/json");
      const json plain_error = json::parse(plain->body, nullptr, false);
      ASSERT_TRUE(plain_error.is_object() && plain_error.contains("error")) << plain->body;
      reason = plain_error["error"].get<std::string>();
    }
    EXPECT_EQ(streamed->status, 200);
    EXPECT_EQ(streamed->get_header_value("Content-Type"), "text/event-stream");
    EXPECT_EQ(
        streamed->body,
        "data: " + nlohmann::ordered_json({{"type", "error"}, {"error", reason}}).dump() + "\n\n");
  }
}
