#include "server/model_reload_handler.h"

#include <cstdio>
#include <fstream>

#include "console/escaped_text.h"
#include "server/error_answers.h"
#include "server/form_parts.h"

bool file_is_readable(const std::string& path) {
  std::ifstream file(path);
  return file.good();
}

void handle_model_reload(const httplib::Request& request, httplib::Response& response,
                         service_state& state) {
  std::lock_guard<std::mutex> lock(state.engine_lock);

  const httplib::MultipartFormData* model = find_form_part(request, "model");
  if (model == nullptr) {
    std::fprintf(stderr, "error: no 'model' field in the request\n");
    answer_error(response, "no 'model' field in the request");
    return;
  }
  const std::string& path = model->content;
  if (!file_is_readable(path)) {
    std::fprintf(stderr, "error: 'model': %s not found!\n", escaped_text(path).c_str());
    answer_error(response, "model not found!");
    return;
  }

  // The old model keeps serving until the new one is known to load: a client that posts a
  // file the engine cannot read must not be able to leave the server without a model.
  velmora_context* loaded = create_engine_context(state, path);
  if (loaded == nullptr) {
    std::fprintf(stderr, "error: failed to load model '%s', keeping the current one\n",
                 escaped_text(path).c_str());
    answer_error(response, "failed to load model");
    return;
  }
  velmora_free(state.engine_context);
  state.engine_context = loaded;
  response.set_content("Load was successful!", "application/text");
}
