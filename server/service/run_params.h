// The engine's run record for one transcription, filled from the request's settings.
#ifndef VELMORA_SERVER_RUN_PARAMS_H_
#define VELMORA_SERVER_RUN_PARAMS_H_

#include "console/segment_printer.h"
#include "engine/velmora.h"
#include "server/records/settings.h"

// What the console callbacks print, as the settings ask.
console_print_options console_options(const decode_settings& settings);

// The greedy defaults with every field the settings decide. The console callbacks are
// installed, with printer as their user data, when print_realtime or print_progress is set;
// the encoder-begin callback always allows and the abort callback never stops. The record's
// texts point into settings, which must outlive the run.
velmora_full_params build_run_params(const decode_settings& settings,
                                     segment_print_context& printer);

#endif  // VELMORA_SERVER_RUN_PARAMS_H_
