// Engine callbacks that show a transcription live on the server's console.
#ifndef VELMORA_CONSOLE_SEGMENT_PRINTER_H_
#define VELMORA_CONSOLE_SEGMENT_PRINTER_H_

#include <cstdint>
#include <vector>

#include "console/print_options.h"
#include "engine/velmora.h"

// User data of both callbacks. The caller owns it for one engine run; the pointer must stay
// valid for that run. The callbacks run on engine threads, so everything they read is here.
struct segment_print_context {
  console_print_options options;  // what to print, copied before the run
  // Left and right channel of a stereo upload when diarizing; empty otherwise.
  const std::vector<std::vector<float>>* channel_samples = nullptr;
  int32_t last_progress = 0;  // progress mark last reported, percent
};

// New-segment callback: prints the n_new newest segments on standard output (time range,
// speaker, text or coloured tokens, speaker-turn marker, as the options ask) and flushes it.
void on_new_segment(velmora_context* ctx, velmora_state* state, int n_new, void* user_data);

// Progress callback: prints "velmora_print_progress_callback: progress = %3d%%" on standard
// error each time progress reaches the next step of progress_step_percent.
void print_progress(velmora_context* ctx, velmora_state* state, int progress, void* user_data);

#endif  // VELMORA_CONSOLE_SEGMENT_PRINTER_H_
