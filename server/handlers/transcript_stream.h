// Streamed answers of the inference endpoint: the transcript as server-sent events while the
// engine works, and a run that stops when its client leaves.
#ifndef VELMORA_SERVER_TRANSCRIPT_STREAM_H_
#define VELMORA_SERVER_TRANSCRIPT_STREAM_H_

#include <memory>
#include <string>

#include "server/http/answer.h"
#include "server/records/upload_audio.h"
#include "server/service/engine_hold.h"

// Whether a stream can carry answers of this format: json and text, whose transcript is the
// same text.
bool stream_format_supported(const std::string& response_format);

// An error found before the run of a request that asked for stream, answered the way a failed
// run ends its stream, so that event-stream clients raise it instead of reading an empty
// transcript: a "text/event-stream" body whose one event is
//   data: {"type":"error","error":"<reason>"}
// with the status the answer already has. Invalid UTF-8 in reason becomes U+FFFD.
void answer_stream_error(http_answer& response, const std::string& reason);

// Sets a chunked "text/event-stream" answer whose stream, run by the transport on the
// handler's thread once the handler has returned, transcribes audio with settings (the
// request's, language rules applied). It sends one event per segment as soon as the engine
// reports it, in time order,
//   data: {"type":"transcript.text.delta","delta":"<the segment's piece of the transcript>"}
// and after a successful run
//   data: {"type":"transcript.text.done","text":"<the whole transcript>"}
// (the text of the json answer, so the deltas joined equal it), or after a failed run
//   data: {"type":"error","error":"failed to process audio"}
// and then ends the body. Comment lines (":") fill pauses of more than a fifth of a second: only
// a failed write shows that the client has gone, and then the run is aborted, about a second
// at most after the client closed.
//
// hold is the request's hold on the engine, released when the response is destroyed, so the
// engine and its results stay this request's until the body is written or the client has gone,
// but for pauses (engine_hold.h). The stream's thread runs the engine, which needs the thread
// that holds the lock, while a thread of its own writes the events. The answer must be
// destroyed on the thread that took the lock (the transport runs the stream and drops it on the
// handler's thread). program_name is named in the failed-run message. The run's times and a
// failed run are reported to account (the request's, null: nowhere).
void stream_transcription(http_answer& response, std::shared_ptr<engine_hold> hold,
                          decode_settings settings, upload_audio audio, std::string program_name,
                          std::shared_ptr<request_account> account = nullptr);

#endif  // VELMORA_SERVER_TRANSCRIPT_STREAM_H_
