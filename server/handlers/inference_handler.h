// POST of the inference path: transcribes the uploaded audio and answers in the requested
// format.
#ifndef VELMORA_SERVER_INFERENCE_HANDLER_H_
#define VELMORA_SERVER_INFERENCE_HANDLER_H_

#include "server/http/answer.h"
#include "server/service/service_state.h"

// Transcribes on engine, with setup's settings and upload rules. Holds engine.engine_lock for
// its whole run (with the field stream, until the streamed answer
// has been written: see stream_transcription) but for pauses in which a shorter transcription
// that waits runs (engine_hold.h). The request runs on settings of its own, the command line's
// with its fields, which end with it on every way out, exceptions included: no request's fields
// reach another, nor the shared state. A malformed number in a field
// throws on to the exception hook, but with the field stream every error found before the run,
// that one included (status 500), is answered as one error event (see answer_stream_error).
void handle_inference(const http_request& request, http_answer& response,
                      const inference_setup& setup, engine_slot& engine);

#endif  // VELMORA_SERVER_INFERENCE_HANDLER_H_
