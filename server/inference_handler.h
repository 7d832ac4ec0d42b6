// POST of the inference path: transcribes the uploaded audio and answers in the requested
// format.
#ifndef VELMORA_SERVER_INFERENCE_HANDLER_H_
#define VELMORA_SERVER_INFERENCE_HANDLER_H_

#include <httplib.h>

#include <mutex>

#include "engine/velmora.h"
#include "server/settings.h"

// Holds engine_lock for its whole run; resets settings from decode_defaults on every way out.
// argv[0] (the program name) appears in the failed-run message.
void handle_inference(const httplib::Request& request, httplib::Response& response,
                      std::mutex& engine_lock, decode_settings& settings,
                      const server_settings& server, velmora_context*& engine_context, char** argv,
                      const decode_settings& decode_defaults);

#endif  // VELMORA_SERVER_INFERENCE_HANDLER_H_
