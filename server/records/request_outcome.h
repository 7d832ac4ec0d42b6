// How a request ended, as the request log and the metrics tell it. The endpoints answer their
// errors with status 200 (their callers read the JSON body, and have always got 200), so the
// status alone would count a failed transcription as a success: the handler reports its
// failure (report_failure, server/http/request.h) with one of the reasons below, and the
// outcome is read from that, the status and what the transport saw.
#ifndef VELMORA_SERVER_REQUEST_OUTCOME_H_
#define VELMORA_SERVER_REQUEST_OUTCOME_H_

#include <string>

#include "server/http/listener.h"

// The reasons of a failed request: a fixed set, so that the metrics have few series and a log
// search knows every value. The handlers report the first nine; the last five come from the
// status of an answer that no handler explained.
constexpr const char* failure_missing_field = "missing_field";  // no 'file' or 'model' field
constexpr const char* failure_fields = "fields";  // a number field that holds no number (500)
constexpr const char* failure_format = "format";  // stream with a format a stream cannot carry
constexpr const char* failure_conversion = "conversion";  // ffmpeg failed or wrote no audio
constexpr const char* failure_audio = "audio";  // no WAV of the kind the server reads, or live
                                                // audio that is no whole 16-bit samples
constexpr const char* failure_too_long = "too_long";  // audio past --max-duration
constexpr const char* failure_engine = "engine";      // the engine failed to decode
constexpr const char* failure_model = "model";        // a reload's model not found or not loaded
constexpr const char* failure_protocol = "protocol";  // a live message the protocol has no
                                                      // place for
constexpr const char* failure_busy = "busy";  // the queue or the live sessions are full (503)
constexpr const char* failure_too_large = "too_large";  // a body or a live message over the
                                                        // limit (413; the transport reports it
                                                        // for a WebSocket message)
constexpr const char* failure_idle = "idle";  // a live session without audio past its time-out
constexpr const char* failure_not_reading = "not_reading";  // a WebSocket client that does not
                                                            // read what it is answered
constexpr const char* failure_refused = "refused";          // the key or the origin rule (401, 403)
constexpr const char* failure_not_found = "not_found";      // nothing serves the path (404)
constexpr const char* failure_bad_request = "bad_request";  // any other status from 400 to 499
constexpr const char* failure_internal = "internal";        // status 500 and above

// "ok"; "error" with a reason; "left": the client left before its answer was whole; "cut": the
// drain's end cut it off.
struct request_outcome {
  const char* outcome = "ok";
  std::string reason;  // for "error" only
};

request_outcome outcome_of(const answered_request& answered);

#endif  // VELMORA_SERVER_REQUEST_OUTCOME_H_
