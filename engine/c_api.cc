// The C interface: each entry point unwraps the handle, calls the C++ side and converts the
// answer; no exception leaves this file.
#include <cstdio>
#include <exception>
#include <string>

#include "engine/engine_context.h"
#include "engine/full_run.h"
#include "engine/languages.h"
#include "engine/malloc_arenas.h"
#include "engine/recogniser_kinds.h"
#include "engine/system_info.h"
#include "engine/velmora.h"

using velmora::engine_context;
using velmora::run_segment;
using velmora::run_token;

namespace {

// Bounds check shared by the segment accessors: with 3 segments, index 2 gives a pointer and 3
// gives null. The pointer leads into the context's own results, so it must not be kept once those
// are replaced or the context is freed.
const run_segment* segment_at(velmora_context* ctx, int i) {
  if (ctx == nullptr || ctx->rep == nullptr || i < 0) return nullptr;
  const auto& segments = ctx->rep->results.segments;
  return static_cast<size_t>(i) < segments.size() ? &segments[static_cast<size_t>(i)] : nullptr;
}

// A bad segment index already fails in segment_at, so j is compared only with the tokens of a
// segment that exists.
const run_token* token_at(velmora_context* ctx, int i, int j) {
  const run_segment* s = segment_at(ctx, i);
  if (s == nullptr || j < 0 || static_cast<size_t>(j) >= s->tokens.size()) return nullptr;
  return &s->tokens[static_cast<size_t>(j)];
}

velmora_model_info c_model_info(const velmora::model_info& info) {
  velmora_model_info c{};
  // The kind's own name lives as long as the process, unlike info.
  const velmora::recogniser_kind* kind = velmora::find_recogniser_kind(info.kind);
  c.kind = kind != nullptr ? kind->name : "";
  // With an unknown kind the other fields keep their initial values; the empty name tells the
  // caller that they describe no model.
  if (kind == nullptr) return c;
  c.sample_rate = info.sample_rate;
  c.decoder_bytes = info.decoder_bytes;
  c.shares_weights = info.shares_weights;
  c.weights_bytes = info.weights_bytes;
  c.max_decoders = info.max_decoders;
  c.live_behaviour = info.live == velmora::live_behaviour::redecoded_window
                         ? VELMORA_LIVE_REDECODED_WINDOW
                         : VELMORA_LIVE_INCREMENTAL;
  c.max_utterance_ms = info.max_utterance_ms;
  c.token_meaning = info.tokens == velmora::token_meaning::spelled ? VELMORA_TOKENS_SPELLED
                                                                   : VELMORA_TOKENS_DICTIONARY;
  return c;
}

// Call it only from inside a catch block: the bare throw below raises the current exception again
// to sort it by type, and with none in flight it would end the process.
void report_exception(const char* where) {
  try {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unexpected failure\n", where);
  }
}

}  // namespace

extern "C" {

velmora_context_params velmora_context_default_params(void) {
  velmora_context_params p;
  p.gpu = true;
  p.flash_attention = false;
  p.dtw_timestamps = false;
  p.dtw_heads_preset = 0;
  p.n_decoders = 1;
  return p;
}

velmora_context* velmora_init_from_file_with_params(const char* path_model,
                                                    velmora_context_params params) {
  try {
    if (path_model == nullptr) {
      std::fprintf(stderr, "velmora_init_from_file_with_params: no model file given\n");
      return nullptr;
    }
    std::string error;
    engine_context* rep = nullptr;
    // The lambda fills rep and error by reference and both are read right after this call, so it
    // must not return before the load has finished.
    velmora::run_on_short_lived_thread(
        [&] { rep = velmora::load_engine_context(path_model, params, &error); });
    // A null rep is how the loader reports failure without throwing; the reason is then in error.
    if (rep == nullptr) {
      velmora::return_free_memory();
      std::fprintf(stderr, "velmora_init_from_file_with_params: %s\n", error.c_str());
      return nullptr;
    }
    velmora_context* ctx = new velmora_context;
    ctx->rep = rep;
    return ctx;
  } catch (...) {
    report_exception("velmora_init_from_file_with_params");
    return nullptr;
  }
}

// Ignores its arguments, loads nothing and answers 1 on every call.
int velmora_ctx_init_openvino_encoder(velmora_context*, const char*, const char*, const char*) {
  return 1;
}

// Accepts null. The engine context goes first because it is reached through the handle, and free
// memory is returned last, when both are gone. Text pointers handed out by the accessors end here
// too.
void velmora_free(velmora_context* ctx) {
  if (ctx == nullptr) return;
  delete ctx->rep;
  delete ctx;
  velmora::return_free_memory();
}

void velmora_print_timings(velmora_context* ctx) {
  if (ctx == nullptr || ctx->rep == nullptr) return;
  const velmora::run_timings& t = ctx->rep->timings;
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "velmora_print_timings:     load time = %8.2f ms\n", t.load_ms);
  std::fprintf(stderr, "velmora_print_timings:   decode time = %8.2f ms / %lld runs\n", t.decode_ms,
               static_cast<long long>(t.runs));
  // The factor is decoding time over audio length: 500 ms for 10000 ms of audio prints 0.050.
  // Before any audio has been counted it prints 0 instead of dividing by zero.
  std::fprintf(stderr, "velmora_print_timings:    audio time = %8.2f ms (realtime factor %.3f)\n",
               t.audio_ms, t.audio_ms > 0 ? t.decode_ms / t.audio_ms : 0.0);
  // Audio time is a length of sound, not time spent, so the total leaves it out.
  std::fprintf(stderr, "velmora_print_timings:    total time = %8.2f ms\n",
               t.load_ms + t.decode_ms);
}

velmora_model_info velmora_get_model_info(velmora_context* ctx) {
  // Without a model the caller still gets a filled struct, converted from a default model_info,
  // and not an error.
  if (ctx == nullptr || ctx->rep == nullptr) return c_model_info(velmora::model_info{});
  return c_model_info(ctx->rep->model->info);
}

// Answers from a path alone, without a context. A failure prints nothing: the error text is
// dropped and the caller has only the returned struct to judge by.
velmora_model_info velmora_model_file_info(const char* path_model) {
  velmora::model_info info;
  try {
    std::string error;
    if (path_model != nullptr) velmora::describe_model_file(path_model, &info, &error);
  } catch (...) {
    // An exception may leave info half filled, so it is reset before the conversion below.
    info = velmora::model_info{};
  }
  return c_model_info(info);
}

int velmora_lang_id(const char* lang) { return velmora::language_id(lang); }

const char* velmora_lang_str_full(int id) { return velmora::language_name(id); }

int velmora_is_multilingual(velmora_context*) { return 0; }

const char* velmora_print_system_info(void) {
  try {
    return velmora::system_info();
  } catch (...) {
    // A literal outlives the call, so the caller can hold this pointer as long as it likes.
    return "backend = unknown";
  }
}

velmora_full_params velmora_full_default_params(int strategy) {
  velmora_full_params p{};
  // Any value other than beam search falls back to greedy.
  p.sampling_strategy = strategy == VELMORA_SAMPLING_BEAM_SEARCH ? VELMORA_SAMPLING_BEAM_SEARCH
                                                                 : VELMORA_SAMPLING_GREEDY;
  p.thread_count = 4;
  p.max_text_context = 16384;
  p.audio_offset_ms = 0;
  p.audio_duration_ms = 0;
  p.translate_to_english = false;
  p.suppress_timestamps = false;
  p.print_special_tokens = false;
  p.engine_print_progress = false;
  p.engine_print_realtime = false;
  p.engine_print_timestamps = true;
  p.token_timestamps = false;
  p.word_threshold = 0.01f;
  p.max_segment_length = 0;
  p.split_segments_on_word = false;
  p.engine_debug_mode = false;
  p.audio_context = 0;
  p.speaker_turn_detection = false;
  p.initial_prompt = nullptr;
  // The struct holds a bare pointer, not a copy; this literal stays valid for the whole process,
  // and a caller's replacement must outlive its use.
  p.language_code = "en";
  p.language_detection = false;
  p.initial_temperature = 0.0f;
  p.temperature_increment = 0.2f;
  p.entropy_threshold = 2.4f;
  p.logprob_threshold = -1.0f;
  // Only the chosen strategy gets its count: greedy sets 5 here and -1 for beam_width, beam search
  // the other way round.
  p.greedy_best_of = strategy == VELMORA_SAMPLING_GREEDY ? 5 : -1;
  p.beam_width = strategy == VELMORA_SAMPLING_BEAM_SEARCH ? 5 : -1;
  return p;
}

// Runs the recogniser and returns its status; the accessors below then read ctx->rep->results.
// Each run can replace those results, so copy any text still needed before starting the next one.
int velmora_full_parallel(velmora_context* ctx, velmora_full_params params, const float* samples,
                          int n_samples, int n_processors) {
  if (ctx == nullptr || ctx->rep == nullptr) {
    std::fprintf(stderr, "velmora_full_parallel: no context\n");
    return velmora::run_failed;
  }
  // Starts as failed because an exception from run_full skips the assignment, and this value is
  // then what the caller gets.
  int status = velmora::run_failed;
  try {
    status = velmora::run_full(ctx->rep, ctx, params, samples, n_samples, n_processors);
  } catch (...) {
    report_exception("velmora_full_parallel");
    // Fresh results keep the accessors from serving segments of a run that broke off. The language
    // is set again from the model, since velmora_full_lang_id reads it from the results.
    ctx->rep->results = velmora::run_results();
    ctx->rep->results.language_id = ctx->rep->model->language_id;
  }
  // Reached after success and after an exception alike.
  velmora::return_free_memory();
  return status;
}

// Valid segment indexes run from 0 to this count less one; without a context it is 0, so a loop
// over the segments does nothing.
int velmora_full_n_segments(velmora_context* ctx) {
  if (ctx == nullptr || ctx->rep == nullptr) return 0;
  return static_cast<int>(ctx->rep->results.segments.size());
}

// The text belongs to the context's results and lasts only as long as they do. A bad index gives
// an empty string, never null, so the answer can go straight to printf.
const char* velmora_full_get_segment_text(velmora_context* ctx, int i) {
  const run_segment* s = segment_at(ctx, i);
  return s != nullptr ? s->text.c_str() : "";
}

// A bad index gives 0, which a segment at the very start may also have, so check the index against
// velmora_full_n_segments first.
int64_t velmora_full_get_segment_t0(velmora_context* ctx, int i) {
  const run_segment* s = segment_at(ctx, i);
  return s != nullptr ? s->t0 : 0;
}

int64_t velmora_full_get_segment_t1(velmora_context* ctx, int i) {
  const run_segment* s = segment_at(ctx, i);
  return s != nullptr ? s->t1 : 0;
}

// Constantly false, so on_new_segment prints no turn marker, whatever its options ask.
bool velmora_full_get_segment_speaker_turn_next(velmora_context*, int) { return false; }

int velmora_full_n_tokens(velmora_context* ctx, int i) {
  const run_segment* s = segment_at(ctx, i);
  return s != nullptr ? static_cast<int>(s->tokens.size()) : 0;
}

const char* velmora_full_get_token_text(velmora_context* ctx, int i, int j) {
  const run_token* t = token_at(ctx, i, j);
  return t != nullptr ? t->text.c_str() : "";
}

velmora_token velmora_full_get_token_id(velmora_context* ctx, int i, int j) {
  const run_token* t = token_at(ctx, i, j);
  return t != nullptr ? t->id : 0;
}

// A missing token counts as probability 0, which the console's colour index maps to its first,
// least confident entry.
float velmora_full_get_token_p(velmora_context* ctx, int i, int j) {
  const run_token* t = token_at(ctx, i, j);
  return t != nullptr ? t->probability : 0.0f;
}

// Returns a copy of the numbers, which stays usable after the results change, unlike the token
// text pointer. A bad index gives the record as initialised, without an error.
velmora_token_data velmora_full_get_token_data(velmora_context* ctx, int i, int j) {
  velmora_token_data d{};
  const run_token* t = token_at(ctx, i, j);
  if (t == nullptr) return d;
  d.token_id = t->id;
  d.token_probability = t->probability;
  d.token_logprob = t->logprob;
  d.token_t0 = t->t0;
  d.token_t1 = t->t1;
  d.token_t_dtw = t->t_dtw;
  return d;
}

// on_new_segment treats ids at or above this one as special and hides them unless asked. Without a
// context the answer is 0, which would class every non-negative id as special.
velmora_token velmora_token_eot(velmora_context* ctx) {
  if (ctx == nullptr || ctx->rep == nullptr) return 0;
  return ctx->rep->model->info.eot;
}

int velmora_full_lang_id(velmora_context* ctx) {
  // Here -1 means no context; a run that threw reports the model's language instead.
  if (ctx == nullptr || ctx->rep == nullptr) return -1;
  return ctx->rep->results.language_id;
}

}  // extern "C"
