#include "server/handlers/transcript_stream.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "console/console_lines.h"
#include "server/service/engine_hold.h"
#include "server/service/engine_run.h"
#include "server/handlers/response_formats.h"

namespace {

// Longest silence on the stream. A client that closed its end is noticed only when a write
// fails, which is the second write after the close, so pauses are filled with comment lines.
constexpr std::chrono::milliseconds quiet_limit{200};
const char* const keep_alive = ":\n\n";

std::string event(const nlohmann::ordered_json& data) {
  // Segment texts may end inside a multi-byte character; replace rather than fail.
  return "data: " + data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
         "\n\n";
}

std::string delta_event(const std::string& piece) {
  nlohmann::ordered_json data;
  data["type"] = "transcript.text.delta";
  data["delta"] = piece;
  return event(data);
}

std::string done_event(const std::string& text) {
  nlohmann::ordered_json data;
  data["type"] = "transcript.text.done";
  data["text"] = text;
  return event(data);
}

std::string error_event(const std::string& reason) {
  nlohmann::ordered_json data;
  data["type"] = "error";
  data["error"] = reason;
  return event(data);
}

// One streamed transcription. The stream's thread (the one that ran the handler, which holds the
// engine) runs the engine; a forwarding thread writes the events while it runs, which the engine's
// threads add through the new-segment callback.
struct stream_run {
  stream_run(std::shared_ptr<engine_hold> held, decode_settings request_settings,
             upload_audio samples, std::string program)
      : hold(std::move(held)),
        settings(std::move(request_settings)),
        audio(std::move(samples)),
        program_name(std::move(program)) {}

  std::shared_ptr<engine_hold> hold;  // declared first of the owned members: freed last
  const decode_settings settings;     // the request's, language rules applied; the run record's
                                      // texts point into it
  const upload_audio audio;
  const std::string program_name;

  // Polled by the abort callback: the client has gone, or a segment could not be queued.
  std::atomic<bool> stop{false};

  std::mutex lock;  // guards the members below
  std::condition_variable changed;
  std::string pending;  // events the engine reported and the forwarder has not taken yet
  bool finished = false;
};

// The new segments become delta events; on an engine thread.
void queue_segments(stream_run& run, velmora_context* ctx, int n_new) {
  try {
    std::string events;
    const int n_segments = velmora_full_n_segments(ctx);
    for (int i = n_segments - n_new; i < n_segments; ++i) {
      events += delta_event(transcript_piece(ctx, i, run.settings, run.audio.channel_samples));
    }
    std::lock_guard<std::mutex> hold(run.lock);
    run.pending += events;
  } catch (...) {
    // Out of memory: a stream that misses a segment would be wrong, so the run fails.
    run.stop = true;
  }
  run.changed.notify_one();
}

// Writes the events as the engine reports them, and a comment line in every silence, until the
// run has finished; a failed write (the client has gone) stops the run. On a thread of its own,
// so that the engine's pauses do not silence the stream. False when a write failed.
bool forward_events(stream_run& run, event_sink& sink) {
  std::unique_lock<std::mutex> hold(run.lock);
  for (;;) {
    run.changed.wait_for(hold, quiet_limit, [&] { return run.finished || !run.pending.empty(); });
    std::string out;
    out.swap(run.pending);
    const bool finished = run.finished;
    hold.unlock();
    if (out.empty() && !finished) out = keep_alive;
    if (!out.empty() && !sink.write(out)) {
      run.stop = true;
      return false;
    }
    if (finished) return true;
    hold.lock();
  }
}

// Tells the forwarder that the run has finished and waits for it, however the run ends.
struct forwarder_join {
  stream_run& run;
  std::thread& thread;
  ~forwarder_join() {
    {
      std::lock_guard<std::mutex> hold(run.lock);
      run.finished = true;
    }
    run.changed.notify_one();
    thread.join();
  }
};

// The body of the answer. Nothing may escape it: the body has begun, so no error answer can
// follow.
void send_stream(stream_run& run, event_sink& sink) {
  try {
    bool forwarded = false;
    bool ran = false;
    {
      std::thread forwarder([&] { forwarded = forward_events(run, sink); });
      const forwarder_join join{run, forwarder};
      ran =
          run_engine(*run.hold, run.settings, run.audio, &run.stop,
                     [&run](velmora_context* ctx, int n_new) { queue_segments(run, ctx, n_new); });
    }
    if (!forwarded) {
      print_err("stream_transcription: the client has gone; transcription stopped\n");
      return;
    }
    std::string last;
    if (ran && !run.stop.load()) {
      last = done_event(
          build_transcript_text(run.hold->engine.context, run.settings, run.audio.channel_samples));
    } else {
      print_err("%s: failed to process audio\n", run.program_name.c_str());
      last = error_event("failed to process audio");
    }
    sink.write(last);
  } catch (...) {
    // No thread, or no memory: end the stream with what the client has got.
    print_err("stream_transcription: the stream failed\n");
  }
}

}  // namespace

bool stream_format_supported(const std::string& response_format) {
  return response_format == format_json || response_format == format_text;
}

void answer_stream_error(http_answer& response, const std::string& reason) {
  set_content(response, error_event(reason), "text/event-stream");
}

void stream_transcription(http_answer& response, std::shared_ptr<engine_hold> hold,
                          decode_settings settings, upload_audio audio, std::string program_name) {
  // The stream is a copyable function that the answer keeps until it is destroyed; the run goes
  // with its last copy.
  auto run = std::make_shared<stream_run>(std::move(hold), std::move(settings), std::move(audio),
                                          std::move(program_name));
  response.content_type = "text/event-stream";
  response.stream = [run](event_sink& sink) { send_stream(*run, sink); };
}
