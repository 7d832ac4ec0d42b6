// velmora server: transcribes uploaded speech over HTTP.
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "audio/conversion.h"
#include "engine/velmora.h"
#include "server/access_rules.h"
#include "server/command_line.h"
#include "server/context_params.h"
#include "server/error_answers.h"
#include "server/health_handler.h"
#include "server/index_page.h"
#include "server/inference_handler.h"
#include "server/listener_setup.h"
#include "server/model_location.h"
#include "server/model_reload_handler.h"
#include "server/request_deadline.h"
#include "server/request_guards.h"
#include "server/request_limits.h"
#include "server/route_patterns.h"
#include "server/service_state.h"
#include "server/settings.h"
#include "server/worker_pool.h"

int main(int argc, char** argv) {
  service_state state;
  decode_settings& settings = state.settings;
  server_settings& server = state.server;
  if (argc > 0 && argv[0] != nullptr) state.program_name = argv[0];

  if (!parse_command_line(argc, argv, settings, server)) {
    print_usage(argc, argv, settings, server);
    return 1;
  }

  // The library compiles a route only as it registers it, after the model has loaded, and
  // throws on a bad one: refuse it here, before anything is loaded.
  std::string route_error;
  if (!check_route_patterns(server, route_error)) {
    std::fprintf(stderr, "error: %s\n", route_error.c_str());
    return 1;
  }

  if (settings.language != "auto" && velmora_lang_id(settings.language.c_str()) == -1) {
    std::fprintf(stderr, "error: unknown language '%s'\n", settings.language.c_str());
    print_usage(argc, argv, settings, server);
    return 0;
  }

  if (settings.diarize && settings.tinydiarize) {
    std::fprintf(stderr, "error: cannot use both --diarize and --tinydiarize\n");
    print_usage(argc, argv, settings, server);
    return 0;
  }

  if (server.convert) {
    // Its banner is long: only debug mode shows it.
    run_options quiet;
    quiet.echo_output = settings.debug_mode;
    if (!run_program({"ffmpeg", "-version"}, quiet).succeeded) {
      std::printf("ffmpeg is not found. Please ensure that ffmpeg is installed ");
      std::printf("and that its executable is included in your system's PATH. ");
      return 0;
    }
    std::printf("ffmpeg is available.\n");
  }

  std::string reason;
  if (!server.api_key_file.empty() && !read_api_key(server.api_key_file, state.api_key, reason)) {
    std::fprintf(stderr, "error: %s\n", reason.c_str());
    return 1;
  }

  if (!build_context_params(settings, state.context_params)) return 3;
  state.decode_defaults = settings;
  state.model_checker = locate_model_checker();

  state.engine_context = create_engine_context(state, locate_model(settings.model));
  if (state.engine_context == nullptr) {
    std::fprintf(stderr, "error: failed to initialize velmora context\n");
    return 3;
  }

  // A client that hangs up while its answer is written must not end the whole server.
  std::signal(SIGPIPE, SIG_IGN);

  httplib::Server http;
  // The library's own socket options include SO_REUSEPORT, which would let a second server
  // bind a port that one already listens on and share its connections; a busy port must
  // fail to bind instead. SO_REUSEADDR alone still allows a quick restart.
  int listen_fd = -1;
  http.set_socket_options([&listen_fd](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd = sock;
  });
  const size_t workers = http_worker_count(server);
  http.new_task_queue = [workers] { return new worker_pool(workers); };
  http.set_default_headers({
      {"Server", "velmora"},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Headers", "content-type, authorization"},
  });

  const std::string index_page =
      build_index_page(server.port, server.request_path, server.inference_path);

  http.Get(route_pattern(server.request_path + "/"),
           [&](const httplib::Request& request, httplib::Response& response) {
             serve_index_page(request, response, index_page);
           });
  http.Get(route_pattern(server.request_path + "/health"), answer_health);
  http.Options(route_pattern(server.request_path + server.inference_path), answer_preflight);
  request_deadline deadline;
  // With --max-upload-mb no body is held past the limit.
  const size_t upload_limit = upload_limit_bytes(server.max_upload_mb);
  post_within_limit(http, route_pattern(server.request_path + server.inference_path), upload_limit,
                    engine_route(state, deadline, handle_inference));
  post_within_limit(http, route_pattern(server.request_path + "/load"), upload_limit,
                    engine_route(state, deadline, handle_model_reload));
  // After the last route.
  limit_other_bodies(http, upload_limit);
  http.set_exception_handler(handle_exception);
  install_request_guards(http, state, deadline);
  http.set_read_timeout(server.read_timeout_s, 0);
  http.set_write_timeout(server.write_timeout_s, 0);

  if (!http.bind_to_port(server.host, server.port)) {
    std::fprintf(stderr, "\ncouldn't bind to server socket: hostname=%s port=%d\n\n",
                 server.host.c_str(), server.port);
    velmora_free(state.engine_context);
    return 1;
  }
  http.set_mount_point("/", server.public_folder);
  widen_backlog(listen_fd);
  if (!start_request_deadline(deadline, listen_fd, server.request_timeout_s)) {
    std::fprintf(stderr, "error: cannot watch the listening socket\n");
    velmora_free(state.engine_context);
    return 1;
  }

  std::printf("\nvelmora server listening at http://%s:%d\n\n", server.host.c_str(), server.port);
  std::fflush(stdout);

  const bool stopped = http.listen_after_bind();
  stop_request_deadline(deadline);
  if (!stopped) {
    velmora_free(state.engine_context);
    return 1;
  }

  velmora_print_timings(state.engine_context);
  velmora_free(state.engine_context);
  return 0;
}
