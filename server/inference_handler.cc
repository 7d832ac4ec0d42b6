#include "server/inference_handler.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "audio/conversion.h"
#include "audio/wav_reader.h"
#include "console/segment_printer.h"
#include "server/request_fields.h"
#include "server/response_formats.h"

namespace {

const char* const json_content_type = "application/json";

bool allow_encoder_begin(velmora_context* /*ctx*/, velmora_state* /*state*/, void* /*user_data*/) {
  return true;
}

bool report_abort(void* /*user_data*/) { return false; }

// Puts the command-line settings back however the request ends, exceptions included, so that
// no request's fields reach the next one.
struct settings_reset {
  decode_settings& live;
  const decode_settings& defaults;
  ~settings_reset() { live = defaults; }
};

// Removes the upload's temporary file however the conversion branch ends.
struct temporary_file_removal {
  const std::string& path;
  ~temporary_file_removal() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

// Lifecycle lines are flushed at once: the console is often a pipe or a log file.
void print_line(const char* format, const std::string& name) {
  std::printf(format, name.c_str());
  std::fflush(stdout);
}

velmora_full_params run_params(const decode_settings& settings, segment_print_context& printer) {
  velmora_full_params params = velmora_full_default_params(VELMORA_SAMPLING_GREEDY);
  params.sampling_strategy =
      settings.beam_size > 1 ? VELMORA_SAMPLING_BEAM_SEARCH : VELMORA_SAMPLING_GREEDY;
  params.thread_count = settings.threads;
  if (settings.max_context >= 0) params.max_text_context = settings.max_context;
  params.audio_offset_ms = settings.offset_t;
  params.audio_duration_ms = settings.duration;
  params.translate_to_english = settings.translate;
  params.suppress_timestamps = settings.no_timestamps;
  params.print_special_tokens = settings.print_special;
  params.engine_print_progress = settings.print_progress;
  params.engine_print_realtime = false;
  params.engine_print_timestamps = !settings.no_timestamps;
  params.token_timestamps =
      !settings.no_timestamps && settings.response_format == format_verbose_json;
  params.word_threshold = settings.word_thold;
  params.max_segment_length = settings.max_len == 0 ? 60 : settings.max_len;
  params.split_segments_on_word = settings.split_on_word;
  params.engine_debug_mode = settings.debug_mode;
  params.audio_context = settings.audio_ctx;
  params.speaker_turn_detection = settings.tinydiarize;
  params.initial_prompt = settings.prompt.c_str();
  params.language_code = settings.language.c_str();
  params.language_detection = settings.detect_language;
  params.initial_temperature = settings.temperature;
  params.temperature_increment = settings.temperature_inc;
  params.entropy_threshold = settings.entropy_thold;
  params.logprob_threshold = settings.logprob_thold;
  params.greedy_best_of = settings.best_of;
  params.beam_width = settings.beam_size;
  if (settings.print_realtime) {
    params.new_segment_callback = on_new_segment;
    params.new_segment_callback_user_data = &printer;
  }
  if (settings.print_progress) {
    params.progress_callback = velmora_print_progress_callback;
    params.progress_callback_user_data = &printer;
  }
  params.encoder_begin_callback = allow_encoder_begin;
  params.encoder_begin_callback_user_data = nullptr;
  params.abort_callback = report_abort;
  params.abort_callback_user_data = nullptr;
  return params;
}

}  // namespace

void handle_inference(const httplib::Request& request, httplib::Response& response,
                      std::mutex& engine_lock, decode_settings& settings,
                      const server_settings& server, velmora_context*& engine_context, char** argv,
                      const decode_settings& decode_defaults) {
  std::lock_guard<std::mutex> lock(engine_lock);

  const auto file_part = request.files.lower_bound("file");
  if (file_part == request.files.end() || file_part->first != "file") {
    std::fprintf(stderr, "error: no 'file' field in the request\n");
    response.set_content("{\"error\":\"no 'file' field in the request\"}", json_content_type);
    return;
  }
  const httplib::MultipartFormData& upload = file_part->second;

  const settings_reset reset{settings, decode_defaults};
  apply_request_fields(request, settings);
  print_line("Received request: %s\n", upload.filename);

  std::vector<float> samples;
  std::vector<std::vector<float>> channel_samples;
  if (server.convert) {
    std::string path;
    const temporary_file_removal removal{path};
    if (!write_temporary_wav(upload.content, path)) {
      response.set_content("{\"error\":\"failed to create temporary file\"}", json_content_type);
      return;
    }
    std::string error_json;
    if (!convert_upload_to_wav(path, error_json)) {
      response.set_content(error_json, json_content_type);
      return;
    }
    if (!read_wav(path, samples, channel_samples, settings.diarize, false)) {
      std::fprintf(stderr, "error: failed to read WAV file '%s'\n", path.c_str());
      response.set_content("{\"error\":\"failed to read WAV file\"}", json_content_type);
      return;
    }
  } else if (!read_wav(upload.content, samples, channel_samples, settings.diarize, true)) {
    std::fprintf(stderr, "error: failed to read WAV file\n");
    response.set_content("{\"error\":\"failed to read WAV file\"}", json_content_type);
    return;
  }
  print_line("Successfully loaded %s\n", upload.filename);
  std::fprintf(stderr, "\n");

  // Widened: the product of two command-line counts may not fit an int.
  std::fprintf(stderr, "system_info: n_threads = %lld / %u | %s\n",
               static_cast<long long>(settings.threads) * settings.processors,
               std::thread::hardware_concurrency(), velmora_print_system_info());
  std::fprintf(stderr, "\n");

  if (!velmora_is_multilingual(engine_context) &&
      (settings.language != "en" || settings.translate)) {
    settings.language = "en";
    settings.translate = false;
    std::fprintf(stderr,
                 "%s: WARNING: model is not multilingual, ignoring language and translation "
                 "options\n",
                 "operator ()");
  }
  if (settings.detect_language) settings.language = "auto";

  const int n_samples = static_cast<int>(samples.size());
  std::fprintf(stderr,
               "%s: processing '%s' (%d samples, %.1f sec), %d threads, %d processors, lang = "
               "%s, task = %s, %stimestamps = %d ...\n",
               "operator ()", upload.filename.c_str(), n_samples,
               static_cast<float>(n_samples) / VELMORA_SAMPLE_RATE, settings.threads,
               settings.processors, settings.language.c_str(),
               settings.translate ? "translate" : "transcribe",
               settings.tinydiarize ? "tdrz = 1, " : "", settings.no_timestamps ? 0 : 1);
  std::fprintf(stderr, "\n");
  print_line("Running velmora inference on %s\n", upload.filename);

  segment_print_context printer;
  printer.settings = &settings;
  printer.channel_samples = &channel_samples;
  printer.last_progress = 0;
  const velmora_full_params params = run_params(settings, printer);
  if (velmora_full_parallel(engine_context, params, samples.data(), n_samples,
                            settings.processors) != 0) {
    std::fprintf(stderr, "%s: failed to process audio\n",
                 argv != nullptr && argv[0] != nullptr ? argv[0] : "velmora-server");
    response.set_content("{\"error\":\"failed to process audio\"}", json_content_type);
    return;
  }
  set_transcription_answer(engine_context, settings, samples.size(), channel_samples, response);
}
