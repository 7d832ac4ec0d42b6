#include "engine/pocketsphinx/recogniser_log.h"

#include <sphinxbase/err.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace velmora {
namespace pocketsphinx {
namespace {

std::atomic<int> debug_users{0};

void log_sink(void*, err_lvl_t, const char* format, ...) {
  if (debug_users.load(std::memory_order_relaxed) <= 0) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

}  // namespace

void quiet_recogniser_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    err_set_callback(log_sink, nullptr);
    // The configuration dump writes to the log stream directly, not through the callback.
    err_set_logfp(nullptr);
  });
}

void show_recogniser_log(bool on) {
  if (on) {
    debug_users.fetch_add(1);
  } else {
    debug_users.fetch_sub(1);
  }
}

}  // namespace pocketsphinx
}  // namespace velmora
