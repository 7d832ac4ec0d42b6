// POST of "/load": replaces the loaded model while the server runs.
#ifndef VELMORA_SERVER_MODEL_RELOAD_HANDLER_H_
#define VELMORA_SERVER_MODEL_RELOAD_HANDLER_H_

#include <httplib.h>

#include <mutex>
#include <string>

#include "engine/velmora.h"
#include "server/settings.h"

// True when a file stream opened on path for reading is good; nothing is read.
bool file_is_readable(const std::string& path);

// Holds engine_lock for its whole run. Builds the new context before it frees the old one,
// so a model that cannot be loaded leaves the current one serving.
void handle_model_reload(const httplib::Request& request, httplib::Response& response,
                         std::mutex& engine_lock, velmora_context*& engine_context,
                         const velmora_context_params& context_params,
                         const decode_settings& settings);

#endif  // VELMORA_SERVER_MODEL_RELOAD_HANDLER_H_
