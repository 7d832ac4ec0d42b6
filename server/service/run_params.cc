/*
 * Turns one request's settings into the printer's options and the engine's run record. The record
 * starts from the engine's greedy defaults, so a field not assigned here keeps its default. It
 * borrows rather than copies: it holds pointers into settings and to printer, and both must stay
 * in place until the run is over.
 */
#include "server/service/run_params.h"

namespace {

bool allow_encoder_begin(velmora_context* /*ctx*/, velmora_state* /*state*/, void* /*user_data*/) {
  return true;
}

bool report_abort(void* /*user_data*/) { return false; }

}  // namespace

console_print_options console_options(const decode_settings& settings) {
  console_print_options options;
  options.timestamps = !settings.no_timestamps;
  options.diarize = settings.diarize;
  options.colours = settings.print_colors;
  options.special_tokens = settings.print_special;
  // tinydiarize also turns on the engine's detection in build_run_params, so markers are asked for
  // only when turns are looked for.
  options.speaker_turns = settings.tinydiarize;
  options.speaker_turn_marker = settings.speaker_turn_marker;
  options.progress_step_percent = settings.progress_step_percent;
  return options;
}

velmora_full_params build_run_params(const decode_settings& settings,
                                     segment_print_context& printer) {
  velmora_full_params params = velmora_full_default_params(VELMORA_SAMPLING_GREEDY);
  // A beam_size of 1 or less means greedy, 5 means beam search; best_of and beam_width are filled
  // in either way.
  params.sampling_strategy =
      settings.beam_size > 1 ? VELMORA_SAMPLING_BEAM_SEARCH : VELMORA_SAMPLING_GREEDY;
  params.thread_count = settings.threads;
  // A negative value keeps the engine's default, while 0 is passed on as a real limit.
  if (settings.max_context >= 0) params.max_text_context = settings.max_context;
  params.audio_offset_ms = settings.offset_t;
  params.audio_duration_ms = settings.duration;
  params.translate_to_english = settings.translate;
  params.suppress_timestamps = settings.no_timestamps;
  params.print_special_tokens = settings.print_special;
  params.engine_print_progress = settings.print_progress;
  // Stays off even with print_realtime, which on_new_segment serves below.
  params.engine_print_realtime = false;
  params.engine_print_timestamps = !settings.no_timestamps;
  // Asked for only when the answer is verbose JSON and timestamps are not turned off.
  params.token_timestamps =
      !settings.no_timestamps && settings.response_format == format_verbose_json;
  params.word_threshold = settings.word_thold;
  // 0 stands for "not set" and becomes 60; 20 stays 20.
  params.max_segment_length = settings.max_len == 0 ? 60 : settings.max_len;
  params.split_segments_on_word = settings.split_on_word;
  params.engine_debug_mode = settings.debug_mode;
  params.audio_context = settings.audio_ctx;
  params.speaker_turn_detection = settings.tinydiarize;
  params.initial_prompt = settings.prompt.c_str();
  params.language_code = settings.language.c_str();
  params.language_detection = settings.detect_language;
  params.initial_temperature = settings.temperature;
  params.temperature_increment = settings.temperature_inc;
  params.entropy_threshold = settings.entropy_thold;
  params.logprob_threshold = settings.logprob_thold;
  params.greedy_best_of = settings.best_of;
  params.beam_width = settings.beam_size;
  // run_engine may later move this callback behind its relay, which still calls it first with the
  // same printer.
  if (settings.print_realtime) {
    params.new_segment_callback = on_new_segment;
    params.new_segment_callback_user_data = &printer;
  }
  if (settings.print_progress) {
    params.progress_callback = print_progress;
    params.progress_callback_user_data = &printer;
  }
  params.encoder_begin_callback = allow_encoder_begin;
  params.encoder_begin_callback_user_data = nullptr;
  params.abort_callback = report_abort;
  params.abort_callback_user_data = nullptr;
  return params;
}
