/*
 * Builds the printer and the run record on its own stack, then blocks in the engine until the run
 * ends. build_run_params installs its own callbacks first, so the stop flag and the listener must
 * be put in after it.
 */
#include "server/service/engine_run.h"

#include "console/segment_printer.h"
#include "server/service/run_params.h"

namespace {

// The user data of a run's new-segment callback when a listener hears the segments too.
struct segment_relay {
  segment_print_context* printer = nullptr;
  velmora_new_segment_callback console = nullptr;  // print_realtime's, called first
  const segment_listener* listener = nullptr;
};

void relay_segments(velmora_context* ctx, velmora_state* engine_state, int n_new, void* user_data) {
  const segment_relay& relay = *static_cast<const segment_relay*>(user_data);
  if (relay.console != nullptr) relay.console(ctx, engine_state, n_new, relay.printer);
  (*relay.listener)(ctx, n_new);
}

bool stop_asked(void* user_data) {
  return static_cast<const std::atomic<bool>*>(user_data)->load();
}

}  // namespace

bool run_engine(engine_hold& hold, const decode_settings& settings, const upload_audio& audio,
                const std::atomic<bool>* stop, const segment_listener& new_segments) {
  segment_print_context printer;
  printer.options = console_options(settings);
  printer.channel_samples = &audio.channel_samples;
  velmora_full_params params = build_run_params(settings, printer);
  allow_pauses(params, hold);
  // Replaces the report_abort that build_run_params installed; with a null stop that one stays and
  // the run goes to its end.
  if (stop != nullptr) {
    params.abort_callback = stop_asked;
    params.abort_callback_user_data = const_cast<std::atomic<bool>*>(stop);
  }
  // Declared outside the if because the record keeps its address until velmora_full_parallel
  // returns.
  segment_relay relay;
  if (new_segments) {
    relay.printer = &printer;
    // Must be saved before relay_segments takes the field, or the relay would call itself without
    // end.
    relay.console = params.new_segment_callback;
    relay.listener = &new_segments;
    params.new_segment_callback = relay_segments;
    params.new_segment_callback_user_data = &relay;
  }
  return velmora_full_parallel(hold.engine.context, params, audio.samples.data(),
                               static_cast<int>(audio.samples.size()), settings.processors) == 0;
}
