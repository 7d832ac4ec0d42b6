// POST of "/load": replaces the loaded model while the server runs.
#ifndef VELMORA_SERVER_MODEL_RELOAD_HANDLER_H_
#define VELMORA_SERVER_MODEL_RELOAD_HANDLER_H_

#include <httplib.h>

#include <string>

#include "server/service_state.h"

// True when a file stream opened on path for reading is good; nothing is read.
bool file_is_readable(const std::string& path);

// Holds state.engine_lock for its whole run. Builds the new context before it frees the old
// one, so a model that cannot be loaded leaves the current one serving.
void handle_model_reload(const httplib::Request& request, httplib::Response& response,
                         service_state& state);

#endif  // VELMORA_SERVER_MODEL_RELOAD_HANDLER_H_
