// POST of "/load": replaces the loaded model while the server runs.
#ifndef VELMORA_SERVER_MODEL_RELOAD_HANDLER_H_
#define VELMORA_SERVER_MODEL_RELOAD_HANDLER_H_

#include <string>

#include "server/http/answer.h"
#include "server/service/service_state.h"

// True when the file at path can be opened for reading. It is opened non-blocking and closed
// again, nothing is read: a FIFO without a writer or a terminal answers at once. On false,
// *open_error (when given) is the open's errno.
bool file_is_readable(const std::string& path, int* open_error = nullptr);

// What the client is told of a model that could not be opened, by the open's errno: that the
// server (EMFILE: this process's limit of open files) or the system (ENFILE) is out of file
// descriptors, or else "model not found!". Only the first two are the server's state, not the
// path's, and are answered 503.
const char* unopened_model_reason(int open_error);

// True when something other than a regular file stands at path (symbolic links followed): a
// folder, a FIFO, a device such as /dev/stdin or /dev/tty, a socket. Looked up without opening
// it. False for a regular file and for a path with nothing at it.
bool names_no_regular_file(const std::string& path);

// True when path (symbolic links followed) names a folder: a model may be one (the neural
// recogniser's, in the hub's snapshot layout), which the engine tells from any other folder.
bool names_folder(const std::string& path);

// Reads the path, refuses what cannot be a model at once (a path it cannot open, for want of
// file descriptors too: unopened_model_reason), then proves and loads the new model
// (create_engine_context with models) under models.reload_lock and without engine.engine_lock,
// which it holds only to swap the new context in: transcriptions go on meanwhile, and a model
// that fails leaves the current one serving. The old context is freed after the swap.
void handle_model_reload(const http_request& request, http_answer& response, model_maker& models,
                         engine_slot& engine);

#endif  // VELMORA_SERVER_MODEL_RELOAD_HANDLER_H_
