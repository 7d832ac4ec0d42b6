// One transcription's run of the engine, the same for a plain and for a streamed answer: the run
// record and the console printer made from the request's own settings, pauses for a shorter
// transcription that waits (engine_hold.h), and an abort once the client has gone.
#ifndef VELMORA_SERVER_ENGINE_RUN_H_
#define VELMORA_SERVER_ENGINE_RUN_H_

#include <atomic>
#include <functional>

#include "engine/velmora.h"
#include "server/records/settings.h"
#include "server/records/upload_audio.h"
#include "server/service/engine_hold.h"

// Hears of the segments the engine has just added (after the console has printed them), on an
// engine thread, while the run goes on.
using segment_listener = std::function<void(velmora_context* ctx, int n_new)>;

// Runs the engine of hold over audio with settings (the request's, language rules applied), on
// the thread that holds hold, which the run may give up and take back in its pauses. The run
// stops, and fails, once *stop is true (stop may be null: it never stops); stop and settings must
// outlive the run record the engine keeps (the abort callback points at stop). True when the run
// succeeded.
bool run_engine(engine_hold& hold, const decode_settings& settings, const upload_audio& audio,
                const std::atomic<bool>* stop, const segment_listener& new_segments = nullptr);

#endif  // VELMORA_SERVER_ENGINE_RUN_H_
