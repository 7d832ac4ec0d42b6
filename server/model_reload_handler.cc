#include "server/model_reload_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "console/escaped_text.h"
#include "server/engine_turns.h"
#include "server/error_answers.h"
#include "server/http/request.h"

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

namespace {

void refuse_model(http_answer& response, const std::string& path) {
  std::fprintf(stderr, "error: failed to load model '%s', keeping the current one\n",
               escaped_text(path).c_str());
  answer_error(response, "failed to load model");
}

}  // namespace

void handle_model_reload(const http_request& request, http_answer& response, service_state& state) {
  const form_part* model = find_form_part(request, "model");
  if (model == nullptr) {
    std::fprintf(stderr, "error: no 'model' field in the request\n");
    answer_error(response, "no 'model' field in the request");
    return;
  }
  const std::string& path = model->content;
  // A model is a regular file; whatever else a client names (a FIFO, a terminal, a device)
  // could keep an open() or a read() waiting, and is refused before anything opens it.
  if (names_no_regular_file(path)) {
    refuse_model(response, path);
    return;
  }
  int open_error = 0;
  if (!file_is_readable(path, &open_error)) {
    // At the limit of open files an existing model cannot be opened either: the server says
    // what it is short of, and that it is its own state (503), not the path's.
    if (open_error == EMFILE || open_error == ENFILE) {
      std::fprintf(stderr, "error: 'model': cannot open %s: %s\n", escaped_text(path).c_str(),
                   std::strerror(open_error));
      response.status = 503;
    } else {
      std::fprintf(stderr, "error: 'model': %s not found!\n", escaped_text(path).c_str());
    }
    answer_error(response, unopened_model_reason(open_error));
    return;
  }

  // The old model keeps serving until the new one has been proven and loaded: a client that
  // posts a file the engine cannot use must not be able to leave the server without a model,
  // nor make transcriptions wait while it is tried.
  std::lock_guard<std::mutex> reloading(state.reload_lock);
  velmora_context* loaded = create_engine_context(state, path);
  record_reload(state.metrics, loaded != nullptr);
  if (loaded == nullptr) {
    refuse_model(response, path);
    return;
  }
  velmora_context* replaced = nullptr;
  // The swap takes its place among the transcriptions once the model is ready, and keeps it:
  // those that waited before it run on the old model, those after it on the new one.
  wait_for_turn(state.turns, 0, true, nullptr);
  {
    std::lock_guard<std::mutex> lock(state.engine_lock);
    // Live sessions that are beginning read the context without the engine lock.
    std::unique_lock<std::shared_mutex> swapping(state.model_swap_lock);
    replaced = state.engine_context;
    state.engine_context = loaded;
    set_loaded_model_path(state, path);
  }
  end_turn(state.turns);
  // The live sessions running keep decoders of their own on the model they began with.
  {
    std::unique_lock<std::shared_mutex> freeing(state.model_swap_lock);
    velmora_free(replaced);
  }
  set_content(response, "Load was successful!", "application/text");
}
