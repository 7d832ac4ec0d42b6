#include "server/transcript_stream.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "console/segment_printer.h"
#include "server/engine_hold.h"
#include "server/response_formats.h"
#include "server/run_params.h"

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

// One streamed transcription. The content provider's thread (the request's HTTP worker) owns it
// and writes the events; the engine's threads add events through the callbacks.
struct stream_run {
  stream_run(std::shared_ptr<engine_hold> held, upload_audio samples)
      : state(held->state),
        hold(std::move(held)),
        settings(state.settings),
        audio(std::move(samples)) {}

  service_state& state;
  std::shared_ptr<engine_hold> hold;  // declared first of the owned members: freed last
  const decode_settings settings;  // the request's, language rules applied; the run record's
                                   // texts point into it
  const upload_audio audio;
  segment_print_context printer;                            // user data of the console callbacks
  velmora_new_segment_callback console_segments = nullptr;  // print_realtime's, called first

  std::atomic<bool> stop{false};  // polled by the abort callback: the client has gone

  std::mutex lock;  // guards the members below
  std::condition_variable changed;
  std::string pending;  // events the engine reported and the writer has not taken yet
  bool finished = false;
  bool succeeded = false;
  bool pause_asked = false;  // the engine waits for the writer, which holds the lock, to pause
};

// New-segment callback, on an engine thread: the new segments become delta events.
void queue_segments(velmora_context* ctx, velmora_state* engine_state, int n_new, void* user_data) {
  stream_run& run = *static_cast<stream_run*>(user_data);
  if (run.console_segments != nullptr) {
    run.console_segments(ctx, engine_state, n_new, &run.printer);
  }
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

bool should_stop(void* user_data) { return static_cast<stream_run*>(user_data)->stop.load(); }

bool stream_pause_wanted(double seconds_left, void* user_data) {
  return pause_wanted(*static_cast<stream_run*>(user_data)->hold, seconds_left);
}

// The engine lock belongs to the writer's thread, which took it: the writer pauses, and the
// engine waits for it (or for the client to have gone, when nobody writes any more).
void stream_pause(velmora_context*, void* user_data) {
  stream_run& run = *static_cast<stream_run*>(user_data);
  std::unique_lock<std::mutex> hold(run.lock);
  run.pause_asked = true;
  run.changed.notify_all();
  while (run.pause_asked && !run.stop.load()) run.changed.wait_for(hold, quiet_limit);
}

// The engine thread: the run, with the stream's callbacks in front of the console's.
void run_engine(stream_run* run) {
  run->printer.options = console_options(run->settings);
  run->printer.channel_samples = &run->audio.channel_samples;
  velmora_full_params params = build_run_params(run->settings, run->printer);
  run->console_segments = params.new_segment_callback;
  params.new_segment_callback = queue_segments;
  params.new_segment_callback_user_data = run;
  params.abort_callback = should_stop;
  params.abort_callback_user_data = run;
  params.pause_wanted_callback = stream_pause_wanted;
  params.pause_wanted_callback_user_data = run;
  params.pause_callback = stream_pause;
  params.pause_callback_user_data = run;
  const bool ok = velmora_full_parallel(
                      run->state.engine_context, params, run->audio.samples.data(),
                      static_cast<int>(run->audio.samples.size()), run->settings.processors) == 0;
  {
    std::lock_guard<std::mutex> hold(run->lock);
    run->finished = true;
    run->succeeded = ok && !run->stop.load();
  }
  run->changed.notify_one();
}

// Writes the events as the engine reports them until the run has finished; false when a write
// failed, that is, the client has gone.
bool forward_events(stream_run& run, event_sink& sink) {
  std::unique_lock<std::mutex> hold(run.lock);
  for (;;) {
    run.changed.wait_for(hold, quiet_limit, [&] {
      return run.finished || run.pause_asked || !run.pending.empty();
    });
    if (run.pause_asked) {
      hold.unlock();
      pause_for_shorter(*run.hold);
      hold.lock();
      run.pause_asked = false;
      run.changed.notify_all();
    }
    std::string out;
    out.swap(run.pending);
    const bool finished = run.finished;
    hold.unlock();
    if (out.empty() && !finished) out = keep_alive;
    if (!out.empty() && !sink.write(out)) return false;
    if (finished) return true;
    hold.lock();
  }
}

// Stops and waits for the engine thread however the provider ends.
struct engine_join {
  stream_run& run;
  std::thread& thread;
  ~engine_join() {
    if (thread.joinable()) {
      run.stop = true;
      thread.join();
    }
  }
};

// The body of the answer. Nothing may escape it: the body has begun, so no error answer can
// follow.
void send_stream(stream_run& run, event_sink& sink) {
  try {
    std::string last;
    {
      std::thread engine(run_engine, &run);
      const engine_join join{run, engine};
      if (!forward_events(run, sink)) {
        run.stop = true;
        engine.join();
        std::fprintf(stderr, "stream_transcription: the client has gone; transcription stopped\n");
        return;
      }
      engine.join();
    }
    if (run.succeeded) {
      last = done_event(
          build_transcript_text(run.state.engine_context, run.settings, run.audio.channel_samples));
    } else {
      std::fprintf(stderr, "%s: failed to process audio\n", run.state.program_name.c_str());
      last = error_event("failed to process audio");
    }
    sink.write(last);
  } catch (...) {
    // No thread, or no memory: end the stream with what the client has got.
    std::fprintf(stderr, "stream_transcription: the stream failed\n");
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
                          upload_audio audio) {
  // The stream is a copyable function that the answer keeps until it is destroyed; the run goes
  // with its last copy.
  auto run = std::make_shared<stream_run>(std::move(hold), std::move(audio));
  response.content_type = "text/event-stream";
  response.stream = [run](event_sink& sink) { send_stream(*run, sink); };
}
