#include "console/segment_printer.h"

#include <cstdio>
#include <string>

#include "audio/timing.h"
#include "console/colours.h"

void on_new_segment(velmora_context* ctx, velmora_state* /*state*/, int n_new, void* user_data) {
  const segment_print_context& context = *static_cast<const segment_print_context*>(user_data);
  const console_print_options& options = context.options;
  const std::vector<std::vector<float>>& channels = *context.channel_samples;

  const int n_segments = velmora_full_n_segments(ctx);
  const int s0 = n_segments - n_new;
  if (s0 == 0) std::printf("\n");

  // The label carries over to the next segment of this call when it is not diarized anew.
  std::string speaker;
  int64_t t0 = 0;
  int64_t t1 = 0;
  for (int i = s0; i < n_segments; ++i) {
    if (options.timestamps || options.diarize) {
      t0 = velmora_full_get_segment_t0(ctx, i);
      t1 = velmora_full_get_segment_t1(ctx, i);
    }
    if (options.timestamps) {
      std::printf("[%s --> %s]  ", format_timestamp(t0, false).c_str(),
                  format_timestamp(t1, false).c_str());
    }
    if (speakers_known(options.diarize, channels)) {
      speaker = estimate_speaker(channels, t0, t1, false);
    }
    if (options.colours) {
      for (int j = 0; j < velmora_full_n_tokens(ctx, i); ++j) {
        if (!options.special_tokens &&
            velmora_full_get_token_id(ctx, i, j) >= velmora_token_eot(ctx)) {
          continue;
        }
        const char* text = velmora_full_get_token_text(ctx, i, j);
        const float p = velmora_full_get_token_p(ctx, i, j);
        std::printf("%s%s%s%s", speaker.c_str(),
                    confidence_colours[confidence_colour_index(p)].c_str(), text, colour_reset);
      }
    } else {
      std::printf("%s%s", speaker.c_str(), velmora_full_get_segment_text(ctx, i));
    }
    if (options.speaker_turns && velmora_full_get_segment_speaker_turn_next(ctx, i)) {
      std::printf("%s", options.speaker_turn_marker.c_str());
    }
    if (options.timestamps || options.diarize) std::printf("\n");
    std::fflush(stdout);
  }
}

void print_progress(velmora_context* /*ctx*/, velmora_state* /*state*/, int progress,
                    void* user_data) {
  segment_print_context& context = *static_cast<segment_print_context*>(user_data);
  const int32_t threshold = context.last_progress + context.options.progress_step_percent;
  if (progress >= threshold) {
    // The mark moves one step per report, so a jump is reported again until it catches up.
    context.last_progress = threshold;
    // The line keeps the name it has always had in logs.
    std::fprintf(stderr, "velmora_print_progress_callback: progress = %3d%%\n", progress);
  }
}
