#include "server/handlers/inference_handler.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "console/console_lines.h"
#include "console/escaped_text.h"
#include "server/handlers/request_fields.h"
#include "server/handlers/response_formats.h"
#include "server/handlers/transcript_stream.h"
#include "server/http/request.h"
#include "server/records/error_answers.h"
#include "server/records/request_outcome.h"
#include "server/records/upload_audio.h"
#include "server/service/engine_hold.h"
#include "server/service/engine_run.h"
#include "server/service/engine_turns.h"

namespace {

// The name the handler's diagnostics have always carried.
const char* const handler_name = "operator ()";

// Lifecycle lines are flushed at once: the console is often a pipe or a log file. The name is
// the client's, so its control characters are printed escaped.
void print_line(const char* format, const std::string& name) {
  print_out(format, escaped_text(name).c_str());
}

void print_system_info(const decode_settings& settings) {
  print_err("\n");
  // Widened: the product of two command-line counts may not fit an int.
  print_err("system_info: n_threads = %lld / %u | %s\n",
            static_cast<long long>(settings.threads) * settings.processors,
            std::thread::hardware_concurrency(), velmora_print_system_info());
  print_err("\n");
}

// An English-only model transcribes English: other languages and translation are dropped with
// a warning. Detection, when asked for, overrides the language.
void apply_language_rules(velmora_context* context, decode_settings& settings) {
  if (!velmora_is_multilingual(context) && (settings.language != "en" || settings.translate)) {
    settings.language = "en";
    settings.translate = false;
    print_err(
        "%s: WARNING: model is not multilingual, ignoring language and translation "
        "options\n",
        handler_name);
  }
  if (settings.detect_language) settings.language = "auto";
}

void print_processing_line(const decode_settings& settings, const std::string& filename,
                           int n_samples) {
  print_err(
      "%s: processing '%s' (%d samples, %.1f sec), %d threads, %d processors, lang = "
      "%s, task = %s, %stimestamps = %d ...\n",
      handler_name, escaped_text(filename).c_str(), n_samples,
      static_cast<float>(n_samples) / VELMORA_SAMPLE_RATE, settings.threads, settings.processors,
      escaped_text(settings.language).c_str(), settings.translate ? "translate" : "transcribe",
      settings.tinydiarize ? "tdrz = 1, " : "", settings.no_timestamps ? 0 : 1);
  print_err("\n");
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

// Copies the form's fields into settings; false when a malformed number was answered. That
// answer is the exception hook's 500, and for a stream the same status with the reason as its
// error event.
bool read_request_fields(const http_request& request, const inference_form& form,
                         decode_settings& settings, http_answer& response) {
  try {
    apply_form_fields(form, settings);
    return true;
  } catch (const std::exception& e) {
    report_failure(request, failure_fields);
    if (!form.stream) throw;
    response.status = 500;
    answer_stream_error(response, e.what());
    return false;
  }
}

}  // namespace

void handle_inference(const http_request& request, http_answer& response,
                      const inference_setup& setup, engine_slot& engine) {
  if (client_gone(request)) return;
  const inference_form form = read_inference_form(request);
  const bool streamed = form.stream;
  if (form.file == nullptr) {
    report_failure(request, failure_missing_field);
    print_err("error: no 'file' field in the request\n");
    answer_early_error(response, "no 'file' field in the request", streamed);
    return;
  }
  const form_part& upload = *form.file;

  // The request's own settings, which go with it to the engine and the answer and end with it:
  // the command line's, with its fields. They and the audio are read before the request waits
  // for the engine, as the queue serves the shortest audio first.
  decode_settings settings = setup.defaults;
  if (!read_request_fields(request, form, settings, response)) return;
  print_line("Received request: %s\n", upload.filename);
  if (streamed && !stream_format_supported(settings.response_format)) {
    report_failure(request, failure_format);
    print_err("error: stream needs response_format json or text\n");
    answer_early_error(response, "stream needs response_format json or text", streamed);
    return;
  }

  upload_audio audio;
  std::string reason;
  const char* failure = nullptr;
  if (!read_upload_audio(upload, setup.upload, settings.diarize, audio, reason, failure)) {
    report_failure(request, failure != nullptr ? failure : failure_audio);
    answer_early_error(response, reason, streamed);
    return;
  }
  print_line("Successfully loaded %s\n", upload.filename);

  // A client that leaves while its request waits takes it out of the queue.
  const double audio_s = static_cast<double>(audio.samples.size()) / VELMORA_SAMPLE_RATE;
  const auto asked = std::chrono::steady_clock::now();
  if (!wait_for_turn(engine.turns, audio_s, false, request.client)) {
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - asked;
    report_engine_times(request, waited.count(), -1);
    return;
  }
  auto hold = std::make_shared<engine_hold>(engine, asked);
  if (client_gone(request)) return;
  print_system_info(settings);

  apply_language_rules(engine.context, settings);
  print_processing_line(settings, upload.filename, static_cast<int>(audio.samples.size()));
  print_line("Running velmora inference on %s\n", upload.filename);
  report_audio(request, audio_s);

  if (streamed) {
    // The engine stays this request's until the stream has ended.
    stream_transcription(response, std::move(hold), std::move(settings), std::move(audio),
                         setup.program_name, request.account);
    return;
  }
  const std::atomic<bool>* stop = request.client != nullptr ? &request.client->gone : nullptr;
  const auto run_began = std::chrono::steady_clock::now();
  const bool ran = run_engine(*hold, settings, audio, stop);
  const engine_times times = times_of_run(*hold, run_began);
  report_engine_times(request, times.wait_s, times.decode_s);
  if (!ran) {
    if (client_gone(request)) {
      print_err("%s: the client has gone; transcription stopped\n", handler_name);
      return;
    }
    report_failure(request, failure_engine);
    print_err("%s: failed to process audio\n", setup.program_name.c_str());
    answer_error(response, "failed to process audio");
    return;
  }
  set_transcription_answer(engine.context, settings, audio.samples.size(), audio.channel_samples,
                           response);
}
