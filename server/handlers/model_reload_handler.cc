#include "server/handlers/model_reload_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "console/console_lines.h"
#include "console/escaped_text.h"
#include "server/http/request.h"
#include "server/records/error_answers.h"
#include "server/records/request_outcome.h"
#include "server/service/engine_turns.h"
#include "server/service/model_source.h"

bool file_is_readable(const std::string& path, int* open_error) {
  if (open_error != nullptr) *open_error = ENOENT;
  if (path.empty()) return false;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (open_error != nullptr) *open_error = errno;
    return false;
  }
  close(fd);
  return true;
}

const char* unopened_model_reason(int open_error) {
  switch (open_error) {
    case EMFILE:
      return "the server is out of file descriptors (its limit of open files is reached)";
    case ENFILE:
      return "the system is out of file descriptors (its table of open files is full)";
    default:
      return "model not found!";
  }
}

bool names_no_regular_file(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

bool names_folder(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

void refuse_model(const http_request& request, http_answer& response, const std::string& path) {
  report_failure(request, failure_model);
  print_err("error: failed to load model '%s', keeping the current one\n",
            escaped_text(path).c_str());
  answer_error(response, "failed to load model");
}

}  // namespace

void handle_model_reload(const http_request& request, http_answer& response, model_maker& models,
                         engine_slot& engine) {
  const form_part* model = find_form_part(request, "model");
  if (model == nullptr) {
    report_failure(request, failure_missing_field);
    print_err("error: no 'model' field in the request\n");
    answer_error(response, "no 'model' field in the request");
    return;
  }
  // A hub name becomes its snapshot folder in the cache: fetched only when the server allows
  // it, else from the cache alone. A fetch that fails leaves the current model serving.
  model_source source;
  std::string reason;
  if (names_hub_model(model->content) &&
      !resolve_model_source(model->content, models.allow_fetch, &source, &reason)) {
    print_err("error: 'model': %s\n", escaped_text(reason).c_str());
    refuse_model(request, response, model->content);
    return;
  }
  if (!names_hub_model(model->content)) source.path = model->content;
  const std::string& path = source.path;
  // A model is a regular file or a folder; whatever else a client names (a FIFO, a terminal, a
  // device) could keep an open() or a read() waiting, and is refused before anything opens it.
  if (names_no_regular_file(path) && !names_folder(path)) {
    refuse_model(request, response, model->content);
    return;
  }
  int open_error = 0;
  if (!file_is_readable(path, &open_error)) {
    report_failure(request, failure_model);
    // At the limit of open files an existing model cannot be opened either: the server says
    // what it is short of, and that it is its own state (503), not the path's.
    if (open_error == EMFILE || open_error == ENFILE) {
      print_err("error: 'model': cannot open %s: %s\n", escaped_text(path).c_str(),
                std::strerror(open_error));
      response.status = 503;
    } else {
      print_err("error: 'model': %s not found!\n", escaped_text(path).c_str());
    }
    answer_error(response, unopened_model_reason(open_error));
    return;
  }

  // The old model keeps serving until the new one has been proven and loaded: a client that
  // posts a file the engine cannot use must not be able to leave the server without a model,
  // nor make transcriptions wait while it is tried.
  std::lock_guard<std::mutex> reloading(models.reload_lock);
  velmora_context* loaded = create_engine_context(models, path);
  if (models.metrics != nullptr) record_reload(*models.metrics, loaded != nullptr);
  if (loaded == nullptr) {
    refuse_model(request, response, model->content);
    return;
  }
  velmora_context* replaced = nullptr;
  // The swap takes its place among the transcriptions once the model is ready, and keeps it:
  // those that waited before it run on the old model, those after it on the new one.
  const auto asked = std::chrono::steady_clock::now();
  wait_for_turn(engine.turns, 0, true, nullptr);
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - asked;
  report_engine_times(request, waited.count(), -1);
  {
    std::lock_guard<std::mutex> lock(engine.engine_lock);
    // Live sessions that are beginning read the context without the engine lock.
    std::unique_lock<std::shared_mutex> swapping(engine.model_swap_lock);
    replaced = engine.context;
    engine.context = loaded;
    set_loaded_model_path(engine, path);
    set_loaded_model_identity(engine,
                              {model_source_name(source), velmora_get_model_info(loaded).kind});
  }
  end_turn(engine.turns);
  // The live sessions running keep decoders of their own on the model they began with.
  {
    std::unique_lock<std::shared_mutex> freeing(engine.model_swap_lock);
    velmora_free(replaced);
  }
  set_content(response, "Load was successful!", "application/text");
}
