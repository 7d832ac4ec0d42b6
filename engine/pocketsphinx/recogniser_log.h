// Where pocketsphinx's own log goes: nowhere, unless a run in debug mode is under way.
#ifndef VELMORA_ENGINE_POCKETSPHINX_RECOGNISER_LOG_H_
#define VELMORA_ENGINE_POCKETSPHINX_RECOGNISER_LOG_H_

namespace velmora {
namespace pocketsphinx {

// Installs the process-wide log sink of the recogniser (idempotent, thread-safe). Call before
// the first recogniser call.
void quiet_recogniser_log();

// While more calls said true than false, anywhere in the process, the recogniser's log goes to
// standard error. The recogniser's log is process-wide, so a debug run also shows what other
// contexts log meanwhile. Thread-safe.
void show_recogniser_log(bool on);

}  // namespace pocketsphinx
}  // namespace velmora

#endif  // VELMORA_ENGINE_POCKETSPHINX_RECOGNISER_LOG_H_
