// velmora server: transcribes uploaded speech over HTTP.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "audio/conversion.h"
#include "console/console_lines.h"
#include "engine/velmora.h"
#include "server/command_line.h"
#include "server/context_params.h"
#include "server/error_answers.h"
#include "server/http/access_rules.h"
#include "server/http/listener.h"
#include "server/index_page.h"
#include "server/model_location.h"
#include "server/request_log.h"
#include "server/server_routes.h"
#include "server/service_state.h"
#include "server/settings.h"

namespace {

// The transport's share of the settings, and the hooks and headers every answer passes.
transport_settings transport_settings_of(service_state& state) {
  const server_settings& server = state.server;
  transport_settings t;
  t.host = server.host;
  t.port = server.port;
  t.public_folder = server.public_folder;
  t.request_timeout_s = server.request_timeout_s;
  t.write_timeout_s = server.write_timeout_s;
  t.max_body_bytes = server.max_upload_mb > 0 ? static_cast<size_t>(server.max_upload_mb) << 20 : 0;
  t.max_held_body_bytes =
      server.max_uploads_mb > 0 ? static_cast<size_t>(server.max_uploads_mb) << 20 : 0;
  t.drain_timeout_s = server.drain_timeout_s;
  t.io_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  // The running request and every one that waits hold a thread, and reloads prove their model
  // beside them; so does every live session.
  t.blocking_threads =
      static_cast<size_t>(server.max_queue) + 4 + static_cast<size_t>(state.live.limit);
  t.default_headers = {
      {"Server", "velmora"},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Headers", "content-type, authorization"},
  };
  t.access.api_key = state.api_key;
  t.access.listen_host = server.host;
  t.access.allowed_hosts = server.allowed_hosts;
  t.on_answered = [&state](const http_request& request, const answered_request& answered) {
    log_request(request, answered);
    record_request(state.metrics, request, answered);
  };
  t.on_exception = handle_exception;
  t.on_error = handle_error;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  service_state state;
  decode_settings settings;
  server_settings server;
  if (!parse_command_line(argc, argv, settings, server)) {
    print_usage(argc, argv, settings, server);
    return 1;
  }
  set_up_service(state, settings, server);
  if (argc > 0 && argv[0] != nullptr) state.inference.program_name = argv[0];

  // Every route is compiled before anything is loaded, so that a bad pattern costs nothing.
  const std::string index_page =
      build_index_page(server.port, server.request_path, server.inference_path);
  route_table routes;
  std::string route_error;
  if (!build_route_table(state, index_page, routes, route_error)) {
    print_err("error: %s\n", route_error.c_str());
    return 1;
  }

  if (settings.language != "auto" && velmora_lang_id(settings.language.c_str()) == -1) {
    print_err("error: unknown language '%s'\n", settings.language.c_str());
    print_usage(argc, argv, settings, server);
    return 0;
  }

  if (settings.diarize && settings.tinydiarize) {
    print_err("error: cannot use both --diarize and --tinydiarize\n");
    print_usage(argc, argv, settings, server);
    return 0;
  }

  // What an earlier server killed during a conversion left in the temporary folder.
  remove_stale_temporary_files();

  if (server.convert) {
    // Its banner is long: only debug mode shows it.
    run_options quiet;
    quiet.echo_output = settings.debug_mode;
    if (!run_program({"ffmpeg", "-version"}, quiet).succeeded) {
      print_out("ffmpeg is not found. Please ensure that ffmpeg is installed ");
      print_out("and that its executable is included in your system's PATH. ");
      return 0;
    }
    print_out("ffmpeg is available.\n");
  }

  std::string reason;
  if (!server.api_key_file.empty() && !read_api_key(server.api_key_file, state.api_key, reason)) {
    print_err("error: %s\n", reason.c_str());
    return 1;
  }

  if (!build_context_params(settings, state.models.params)) return 3;
  state.models.checker = locate_model_checker();

  const std::string model_path = locate_model(settings.model);
  state.engine.context = create_engine_context(state.models, model_path);
  set_loaded_model_path(state.engine, model_path);
  if (state.engine.context == nullptr) {
    print_err("error: failed to initialize velmora context\n");
    return 3;
  }

  // A client that hangs up while its answer is written must not end the whole server.
  std::signal(SIGPIPE, SIG_IGN);

  transport_settings transport = transport_settings_of(state);
  http_listener* listener = open_listener(transport, routes);
  if (listener == nullptr) {
    print_err("\ncouldn't bind to server socket: hostname=%s port=%d\n\n", server.host.c_str(),
              server.port);
    velmora_free(state.engine.context);
    return 1;
  }

  print_out("\nvelmora server listening at http://%s:%d\n\n", server.host.c_str(), server.port);

  const bool stopped = run_listener(listener);
  close_listener(listener);
  if (!stopped) {
    velmora_free(state.engine.context);
    return 1;
  }

  velmora_print_timings(state.engine.context);
  velmora_free(state.engine.context);
  return 0;
}
