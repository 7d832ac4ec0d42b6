// Where pocketsphinx's own log goes: nowhere, unless a run in debug mode is under way.
#ifndef VELMORA_ENGINE_RECOGNISER_LOG_H_
#define VELMORA_ENGINE_RECOGNISER_LOG_H_

namespace velmora {

// Installs the process-wide log sink of the recogniser (idempotent, thread-safe). Call before
// the first recogniser call.
void quiet_recogniser_log();

// While at least one debug_log_scope is alive anywhere in the process, the recogniser's log
// goes to standard error. The recogniser's log is process-wide, so a debug run also shows
// what other contexts log meanwhile.
struct debug_log_scope {
  explicit debug_log_scope(bool enabled);
  ~debug_log_scope();
  debug_log_scope(const debug_log_scope&) = delete;
  debug_log_scope& operator=(const debug_log_scope&) = delete;
  bool enabled = false;
};

}  // namespace velmora

#endif  // VELMORA_ENGINE_RECOGNISER_LOG_H_
