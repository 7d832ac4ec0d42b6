/*
 * Answers the engine's C interface from one script held in file-wide state. script_engine_run
 * installs the script and clears the record; velmora_full_parallel then records its arguments,
 * plays the announcements and, if asked, waits to be aborted. The queries read segments and tokens
 * through two bounds-checked lookups, with a neutral value for an index out of range. The state
 * belongs to no context and has no lock, so a script must be installed before the calls it is to
 * answer.
 */
#include "tests/support/scripted_engine.h"

#include <chrono>
#include <thread>

namespace {

// The script is a copy, and the text queries return pointers into it, good only until the next
// script_engine_run. language_name is copied as a bare pointer, so its text must outlive the
// script.
scripted_run current;
int current_result = 0;
bool current_multilingual = false;
recorded_run recorded;
int visible_segments = -1;  // while a run announces its segments; -1 = all
// Counts over the whole process: script_engine_run does not reset it, so a test has to compare the
// numbers before and after.
int loads = 0;

const scripted_segment* segment_at(int i) {
  if (i < 0 || i >= static_cast<int>(current.segments.size())) return nullptr;
  return &current.segments[i];
}

// An index outside the segments gives null just as one outside the tokens does, so the token
// queries need one check only.
const scripted_token* token_at(int i, int j) {
  const scripted_segment* segment = segment_at(i);
  if (segment == nullptr || j < 0 || j >= static_cast<int>(segment->tokens.size())) {
    return nullptr;
  }
  return &segment->tokens[j];
}

}  // namespace

void script_engine_run(const scripted_run& run, int run_result, bool multilingual) {
  current = run;
  current_result = run_result;
  current_multilingual = multilingual;
  // This clears default_strategy too, so a strategy asked for before the script was installed is
  // forgotten.
  recorded = recorded_run{};
}

const recorded_run& last_recorded_run() { return recorded; }

// The address of a static serves as a handle that is not null and stays the same for every call;
// nothing here reads through it.
velmora_context* scripted_context() {
  static int anchor;
  return reinterpret_cast<velmora_context*>(&anchor);
}

int scripted_loads() { return loads; }

extern "C" {

velmora_context_params velmora_context_default_params(void) {
  velmora_context_params params{};
  params.gpu = true;
  return params;
}

velmora_context* velmora_init_from_file_with_params(const char*, velmora_context_params) {
  ++loads;
  return scripted_context();
}

int velmora_ctx_init_openvino_encoder(velmora_context*, const char*, const char*, const char*) {
  return 1;
}

void velmora_free(velmora_context*) {}

velmora_full_params velmora_full_default_params(int strategy) {
  recorded.default_strategy = strategy;
  velmora_full_params params{};
  params.max_text_context = kScriptedDefaultTextContext;
  return params;
}

int velmora_full_parallel(velmora_context* ctx, velmora_full_params params, const float*,
                          int n_samples, int n_processors) {
  ++recorded.calls;
  recorded.params = params;
  recorded.initial_prompt = params.initial_prompt != nullptr ? params.initial_prompt : "(null)";
  recorded.language_code = params.language_code != nullptr ? params.language_code : "(null)";
  recorded.n_samples = n_samples;
  recorded.n_processors = n_processors;
  if (!current.announced.empty()) {
    visible_segments = 0;
    for (const int n_new : current.announced) {
      // The count goes up before the callback, so that a query from inside it already sees the new
      // segments. With announced {2, 1} the callback is given 2 while the count is 2, then 1 while
      // the count is 3.
      visible_segments += n_new;
      if (params.new_segment_callback != nullptr) {
        params.new_segment_callback(ctx, nullptr, n_new, params.new_segment_callback_user_data);
      }
    }
    // Lifts the limit, so that after the run the count is the script's own, even if the
    // announcements added up to something else.
    visible_segments = -1;
  }
  // Such a run returns 1 whatever run_result says. Without an abort callback, or with one that
  // keeps answering false, it lasts all 1000 rounds and leaves recorded.aborted false.
  if (current.until_aborted) {
    for (int i = 0; i < 1000; ++i) {
      if (params.abort_callback != nullptr &&
          params.abort_callback(params.abort_callback_user_data)) {
        recorded.aborted = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 1;
  }
  return current_result;
}

int velmora_is_multilingual(velmora_context*) { return current_multilingual ? 1 : 0; }

const char* velmora_print_system_info(void) { return "scripted engine"; }

// A model that costs what pocketsphinx's does, so that the server sizes itself as with it.
velmora_model_info velmora_get_model_info(velmora_context*) {
  velmora_model_info info{};
  info.kind = "scripted";
  info.sample_rate = VELMORA_SAMPLE_RATE;
  // 80 MiB; the shift is done in 64 bits, the width of the literal's type.
  info.decoder_bytes = int64_t{80} << 20;
  info.max_decoders = 8;
  info.live_behaviour = VELMORA_LIVE_INCREMENTAL;
  info.token_meaning = VELMORA_TOKENS_DICTIONARY;
  return info;
}

velmora_model_info velmora_model_file_info(const char*) { return velmora_get_model_info(nullptr); }

// Only this count follows the announcements; the lookups by index are bounded by the whole script.
int velmora_full_n_segments(velmora_context*) {
  return visible_segments >= 0 ? visible_segments : static_cast<int>(current.segments.size());
}

const char* velmora_full_get_segment_text(velmora_context*, int i) {
  return segment_at(i) != nullptr ? segment_at(i)->text.c_str() : "";
}

int64_t velmora_full_get_segment_t0(velmora_context*, int i) {
  return segment_at(i) != nullptr ? segment_at(i)->t0 : 0;
}

int64_t velmora_full_get_segment_t1(velmora_context*, int i) {
  return segment_at(i) != nullptr ? segment_at(i)->t1 : 0;
}

bool velmora_full_get_segment_speaker_turn_next(velmora_context*, int i) {
  return segment_at(i) != nullptr && segment_at(i)->speaker_turn_next;
}

int velmora_full_n_tokens(velmora_context*, int i) {
  return segment_at(i) != nullptr ? static_cast<int>(segment_at(i)->tokens.size()) : 0;
}

const char* velmora_full_get_token_text(velmora_context*, int i, int j) {
  return token_at(i, j) != nullptr ? token_at(i, j)->text.c_str() : "";
}

velmora_token velmora_full_get_token_id(velmora_context*, int i, int j) {
  return token_at(i, j) != nullptr ? token_at(i, j)->id : 0;
}

float velmora_full_get_token_p(velmora_context*, int i, int j) {
  return token_at(i, j) != nullptr ? token_at(i, j)->probability : 0.0f;
}

// A token out of range gives a record of zeros, so its token_t_dtw is 0 and not the -1 a scripted
// token starts with.
velmora_token_data velmora_full_get_token_data(velmora_context*, int i, int j) {
  velmora_token_data data{};
  if (const scripted_token* token = token_at(i, j)) {
    data.token_id = token->id;
    data.token_probability = token->probability;
    data.token_logprob = token->logprob;
    data.token_t0 = token->t0;
    data.token_t1 = token->t1;
    data.token_t_dtw = token->t_dtw;
  }
  return data;
}

velmora_token velmora_token_eot(velmora_context*) { return current.eot; }

int velmora_full_lang_id(velmora_context*) { return current.language_id; }

// Only the script's own language has a name; any other id gets null.
const char* velmora_lang_str_full(int id) {
  return id == current.language_id ? current.language_name : nullptr;
}

// Live sessions are tested against the real engine only: the stand-in begins none.
velmora_live_params velmora_live_default_params(void) { return velmora_live_params{500}; }
// The calls below give the same answers whatever handle they get, this null included.
velmora_live* velmora_live_begin(velmora_context*, velmora_live_params) { return nullptr; }
int velmora_live_feed(velmora_live*, const float*, int) { return 1; }
int velmora_live_finish(velmora_live*) { return 1; }
const char* velmora_live_partial(velmora_live*) { return ""; }
int velmora_live_n_ended(velmora_live*) { return 0; }
int velmora_live_collect(velmora_live*) { return 0; }
const char* velmora_live_result_text(velmora_live*) { return ""; }
velmora_live_word velmora_live_result_word(velmora_live*, int) {
  return velmora_live_word{"", 0.0f, 0, 0};
}
void velmora_live_free(velmora_live*) {}

}  // extern "C"
