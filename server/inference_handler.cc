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
#include "server/run_params.h"

namespace {

const char* const json_content_type = "application/json";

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
  const velmora_full_params params = build_run_params(settings, printer);
  if (velmora_full_parallel(engine_context, params, samples.data(), n_samples,
                            settings.processors) != 0) {
    std::fprintf(stderr, "%s: failed to process audio\n",
                 argv != nullptr && argv[0] != nullptr ? argv[0] : "velmora-server");
    response.set_content("{\"error\":\"failed to process audio\"}", json_content_type);
    return;
  }
  set_transcription_answer(engine_context, settings, samples.size(), channel_samples, response);
}
