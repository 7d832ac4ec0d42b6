#include "server/inference_handler.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "console/escaped_text.h"
#include "console/segment_printer.h"
#include "server/engine_hold.h"
#include "server/engine_turns.h"
#include "server/error_answers.h"
#include "server/http/request.h"
#include "server/request_fields.h"
#include "server/response_formats.h"
#include "server/run_params.h"
#include "server/transcript_stream.h"
#include "server/upload_audio.h"

namespace {

// The name the handler's diagnostics have always carried.
const char* const handler_name = "operator ()";

// Puts the command-line settings back however the request ends, exceptions included, so that
// no request's fields reach the next one.
struct settings_reset {
  decode_settings& live;
  const decode_settings& defaults;
  ~settings_reset() { live = defaults; }
};

// Lifecycle lines are flushed at once: the console is often a pipe or a log file. The name is
// the client's, so its control characters are printed escaped.
void print_line(const char* format, const std::string& name) {
  std::printf(format, escaped_text(name).c_str());
  std::fflush(stdout);
}

void print_system_info(const decode_settings& settings) {
  std::fprintf(stderr, "\n");
  // Widened: the product of two command-line counts may not fit an int.
  std::fprintf(stderr, "system_info: n_threads = %lld / %u | %s\n",
               static_cast<long long>(settings.threads) * settings.processors,
               std::thread::hardware_concurrency(), velmora_print_system_info());
  std::fprintf(stderr, "\n");
}

// An English-only model transcribes English: other languages and translation are dropped with
// a warning. Detection, when asked for, overrides the language.
void apply_language_rules(velmora_context* context, decode_settings& settings) {
  if (!velmora_is_multilingual(context) && (settings.language != "en" || settings.translate)) {
    settings.language = "en";
    settings.translate = false;
    std::fprintf(stderr,
                 "%s: WARNING: model is not multilingual, ignoring language and translation "
                 "options\n",
                 handler_name);
  }
  if (settings.detect_language) settings.language = "auto";
}

void print_processing_line(const decode_settings& settings, const std::string& filename,
                           int n_samples) {
  std::fprintf(stderr,
               "%s: processing '%s' (%d samples, %.1f sec), %d threads, %d processors, lang = "
               "%s, task = %s, %stimestamps = %d ...\n",
               handler_name, escaped_text(filename).c_str(), n_samples,
               static_cast<float>(n_samples) / VELMORA_SAMPLE_RATE, settings.threads,
               settings.processors, escaped_text(settings.language).c_str(),
               settings.translate ? "translate" : "transcribe",
               settings.tinydiarize ? "tdrz = 1, " : "", settings.no_timestamps ? 0 : 1);
  std::fprintf(stderr, "\n");
}

// Read from the field itself rather than from the settings, which an error in another field
// leaves unread: a client that asked for events gets its error as one.
bool stream_asked(const http_request& request) {
  const form_part* field = find_form_part(request, "stream");
  return field != nullptr && switch_field_value(field->content);
}

// An error before the run, in the form the client reads: an event-stream client would take
// a JSON body for an empty stream.
void answer_early_error(http_answer& response, const std::string& reason, bool streamed) {
  if (streamed) {
    answer_stream_error(response, reason);
  } else {
    answer_error(response, reason);
  }
}

// Copies the request's fields into settings; false when a malformed number was answered. That
// answer is the exception hook's 500, and for a stream the same status with the reason as its
// error event.
bool read_request_fields(const http_request& request, decode_settings& settings, bool streamed,
                         http_answer& response) {
  if (!streamed) {
    apply_request_fields(request, settings);
    return true;
  }
  try {
    apply_request_fields(request, settings);
    return true;
  } catch (const std::exception& e) {
    response.status = 500;
    answer_stream_error(response, e.what());
    return false;
  }
}

bool client_has_gone(void* user_data) {
  return static_cast<const client_presence*>(user_data)->gone.load();
}

// Runs the engine over the audio with the console callbacks the settings ask for; a client that
// leaves meanwhile aborts the run, which then fails.
bool run_engine(engine_hold& hold, const upload_audio& audio,
                const std::shared_ptr<client_presence>& client) {
  const service_state& state = hold.state;
  segment_print_context printer;
  printer.options = console_options(state.settings);
  printer.channel_samples = &audio.channel_samples;
  velmora_full_params params = build_run_params(state.settings, printer);
  allow_pauses(params, hold);
  if (client != nullptr) {
    params.abort_callback = client_has_gone;
    params.abort_callback_user_data = client.get();
  }
  return velmora_full_parallel(state.engine_context, params, audio.samples.data(),
                               static_cast<int>(audio.samples.size()),
                               state.settings.processors) == 0;
}

}  // namespace

void handle_inference(const http_request& request, http_answer& response, service_state& state) {
  if (client_gone(request)) return;
  const bool streamed = stream_asked(request);
  const form_part* upload = find_form_part(request, "file");
  if (upload == nullptr) {
    std::fprintf(stderr, "error: no 'file' field in the request\n");
    answer_early_error(response, "no 'file' field in the request", streamed);
    return;
  }

  // The fields and the audio are read before the request waits for the engine, on a copy of the
  // command line's settings: the queue serves the shortest audio first, and a request's fields
  // reach the shared settings only while it has the engine.
  decode_settings fields = state.decode_defaults;
  if (!read_request_fields(request, fields, streamed, response)) return;
  print_line("Received request: %s\n", upload->filename);
  if (streamed && !stream_format_supported(fields.response_format)) {
    std::fprintf(stderr, "error: stream needs response_format json or text\n");
    answer_early_error(response, "stream needs response_format json or text", streamed);
    return;
  }

  upload_audio audio;
  std::string reason;
  if (!read_upload_audio(*upload, state, fields.diarize, audio, reason)) {
    answer_early_error(response, reason, streamed);
    return;
  }
  print_line("Successfully loaded %s\n", upload->filename);

  // A client that leaves while its request waits takes it out of the queue.
  const double audio_s = static_cast<double>(audio.samples.size()) / VELMORA_SAMPLE_RATE;
  if (!wait_for_turn(state.turns, audio_s, false, request.client)) return;
  auto hold = std::make_shared<engine_hold>(state);
  if (client_gone(request)) return;
  const settings_reset reset{state.settings, state.decode_defaults};
  decode_settings& settings = state.settings;
  settings = fields;
  print_system_info(settings);

  apply_language_rules(state.engine_context, settings);
  print_processing_line(settings, upload->filename, static_cast<int>(audio.samples.size()));
  print_line("Running velmora inference on %s\n", upload->filename);
  response.audio_s = audio_s;

  if (streamed) {
    // The engine stays this request's until the stream has ended.
    stream_transcription(response, std::move(hold), std::move(audio));
    return;
  }
  if (!run_engine(*hold, audio, request.client)) {
    if (client_gone(request)) {
      std::fprintf(stderr, "%s: the client has gone; transcription stopped\n", handler_name);
      return;
    }
    std::fprintf(stderr, "%s: failed to process audio\n", state.program_name.c_str());
    answer_error(response, "failed to process audio");
    return;
  }
  set_transcription_answer(state.engine_context, settings, audio.samples.size(),
                           audio.channel_samples, response);
}
