// velmora server: transcribes uploaded speech over HTTP.
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "audio/conversion.h"
#include "console/console_lines.h"
#include "console/escaped_text.h"
#include "engine/velmora.h"
#include "server/handlers/index_page.h"
#include "server/handlers/model_reload_handler.h"
#include "server/http/access_rules.h"
#include "server/http/listener.h"
#include "server/records/error_answers.h"
#include "server/records/request_log.h"
#include "server/records/settings.h"
#include "server/service/model_source.h"
#include "server/service/service_state.h"
#include "server/startup/command_line.h"
#include "server/startup/context_params.h"
#include "server/startup/malloc_bounds.h"
#include "server/startup/model_location.h"
#include "server/startup/server_routes.h"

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

// SIGHUP, which operators send expecting a reload (systemctl reload does), loads the served
// model again from its path, as POST /load with that path would: the requests in flight go on,
// and a model that fails leaves the current one serving. The handler only counts the signal;
// a thread of its own reloads.
sem_t hangups;
std::atomic<bool> hangups_end{false};

void count_hangup(int) { sem_post(&hangups); }

void catch_hangups() {
  sem_init(&hangups, 0, 0);
  struct sigaction action {};
  action.sa_handler = count_hangup;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &action, nullptr);
}

void reload_on_hangups(service_state& state) {
  for (;;) {
    while (sem_wait(&hangups) != 0 && errno == EINTR) {
    }
    // Signals that came during a reload ask for the one that follows it.
    while (sem_trywait(&hangups) == 0) {
    }
    if (hangups_end) return;
    // A model named on the hub is loaded again by its name at the commit that serves, from the
    // cache, so that it keeps its name.
    const std::string name = loaded_model_identity(state.engine).name;
    const std::string path = names_hub_model(name) ? name : loaded_model_path(state.engine);
    print_out("SIGHUP: reloading the model %s\n", escaped_text(path).c_str());
    http_request request;
    request.method = "POST";
    request.parts.push_back({"model", path, "", ""});
    http_answer answer;
    handle_model_reload(request, answer, state.models, state.engine);
    if (answer.body == "Load was successful!") {
      print_out("SIGHUP: reloaded the model %s\n", escaped_text(path).c_str());
    } else {
      print_out("SIGHUP: kept the model %s\n", escaped_text(path).c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A request's own lines carry its id and time, so that they can be told from the lines of the
  // requests beside it and found from its log line.
  set_line_stamps(true);
  service_state state;
  decode_settings settings;
  server_settings server;
  if (!parse_command_line(argc, argv, settings, server)) {
    print_usage(argc, argv, settings, server);
    return 1;
  }
  // Before the threads that serve requests start allocating.
  bound_malloc_growth();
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

  // From here on a SIGHUP never ends the server: once it serves, it reloads the model.
  catch_hangups();

  // What an earlier server killed during a conversion left in the temporary folder.
  remove_stale_temporary_files();

  if (server.convert) {
    // Its banner is long: only debug mode shows it.
    run_options quiet;
    quiet.echo_output = settings.debug_mode;
    if (!run_program({"ffmpeg", "-version"}, quiet).succeeded) {
      print_out("ffmpeg is not found. Please ensure that ffmpeg is installed ");
      print_out("and that its executable is included in your system's PATH. ");
      // A start that cannot serve as asked is a failure: a supervisor restarts on it.
      return 1;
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

  // A hub name is fetched before anything serves: a failure ends the start, naming the file,
  // where it came from and why.
  model_source source;
  if (!resolve_model_source(settings.model, true, &source, &reason)) {
    print_err("error: failed to fetch model '%s': %s\n", settings.model.c_str(), reason.c_str());
    return 1;
  }
  if (!names_hub_model(settings.model)) source.path = locate_model(settings.model);
  const std::string model_path = source.path;
  state.engine.context = create_engine_context(state.models, model_path);
  set_loaded_model_path(state.engine, model_path);
  if (state.engine.context == nullptr) {
    print_err("error: failed to initialize velmora context\n");
    return 3;
  }
  set_loaded_model_identity(
      state.engine, {model_source_name(source), velmora_get_model_info(state.engine.context).kind});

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

  std::thread hangup_reloads(reload_on_hangups, std::ref(state));
  const bool stopped = run_listener(listener);
  hangups_end = true;
  sem_post(&hangups);
  hangup_reloads.join();
  close_listener(listener);
  if (!stopped) {
    velmora_free(state.engine.context);
    return 1;
  }

  velmora_print_timings(state.engine.context);
  velmora_free(state.engine.context);
  return 0;
}
