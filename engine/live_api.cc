// The live sessions of the C interface: each entry point unwraps the handle, calls the C++ side
// and converts the answer; no exception leaves this file.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "engine/engine_context.h"
#include "engine/live_session.h"
#include "engine/malloc_arenas.h"
#include "engine/velmora.h"

using velmora::live_session;

namespace {

// Null for a null handle as well as for one without a session, so the entry points need a single
// test.
live_session* session_of(velmora_live* live) { return live != nullptr ? live->rep : nullptr; }

// Nothing here clears the flag again, so later feed and finish calls return 1 at once. Utterances
// that ended before the failure can still be collected.
int fail(live_session* s, const char* where, const char* why) {
  s->failed = true;
  std::fprintf(stderr, "%s: %s\n", where, why);
  return 1;
}

// Call it only from a catch block: the bare throw raises the current exception again to sort it by
// type, and with none in flight it would end the program.
int report_exception(live_session* s, const char* where) {
  try {
    throw;
  } catch (const std::exception& e) {
    return fail(s, where, e.what());
  } catch (...) {
    return fail(s, where, "unexpected failure");
  }
}

}  // namespace

extern "C" {

velmora_live_params velmora_live_default_params(void) {
  velmora_live_params p;
  // A pause that long ends an utterance. 0.4 s, not 0.5: a result waits for the whole pause,
  // and at 0.5 s a result came 1.07 s after its last word at the 95th percentile (bench/
  // server-live, 16 sessions on 8 cores), at 0.4 s within a second; on the LibriVox clips, alone,
  // slowed and in the telephone band, both made as many errors (117 and 116 of 355 words).
  p.end_silence_ms = 400;
  return p;
}

velmora_live* velmora_live_begin(velmora_context* ctx, velmora_live_params params) {
  if (ctx == nullptr || ctx->rep == nullptr) {
    std::fprintf(stderr, "velmora_live_begin: no context\n");
    return nullptr;
  }
  try {
    std::string error;
    // The model is never changed once loaded, so it may be read beside a run on ctx.
    live_session* rep = velmora::begin_live_session(ctx->rep->model, params, &error);
    if (rep == nullptr) {
      velmora::return_free_memory();
      std::fprintf(stderr, "velmora_live_begin: %s\n", error.c_str());
      return nullptr;
    }
    velmora_live* live = new velmora_live;
    live->rep = rep;
    return live;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora_live_begin: %s\n", e.what());
    return nullptr;
  } catch (...) {
    std::fprintf(stderr, "velmora_live_begin: unexpected failure\n");
    return nullptr;
  }
}

int velmora_live_feed(velmora_live* live, const float* samples, int n_samples) {
  live_session* s = session_of(live);
  if (s == nullptr) return 1;
  if (s->failed) return 1;
  if (n_samples <= 0 || samples == nullptr) return 0;
  try {
    if (!s->decoder->feed(samples, static_cast<size_t>(n_samples), &s->ended)) {
      return fail(s, "velmora_live_feed", "the recogniser failed");
    }
    return 0;
  } catch (...) {
    return report_exception(s, "velmora_live_feed");
  }
}

int velmora_live_finish(velmora_live* live) {
  live_session* s = session_of(live);
  if (s == nullptr || s->failed) return 1;
  try {
    if (!s->decoder->finish(&s->ended)) {
      return fail(s, "velmora_live_finish", "the recogniser failed");
    }
    return 0;
  } catch (...) {
    return report_exception(s, "velmora_live_finish");
  }
}

const char* velmora_live_partial(velmora_live* live) {
  live_session* s = session_of(live);
  if (s == nullptr) return "";
  try {
    s->partial = s->failed ? std::string() : s->decoder->hypothesis();
  } catch (...) {
    s->partial.clear();
  }
  return s->partial.c_str();
}

int velmora_live_n_ended(velmora_live* live) {
  live_session* s = session_of(live);
  return s == nullptr ? 0 : static_cast<int>(s->ended.size());
}

// Replaces the previous result, so pointers got from it become invalid. Returns the number of
// words, which can be 0 although utterances ended, when they held only markers.
int velmora_live_collect(velmora_live* live) {
  live_session* s = session_of(live);
  if (s == nullptr) return 0;
  velmora::collect_live_result(s);
  return static_cast<int>(s->result.size());
}

const char* velmora_live_result_text(velmora_live* live) {
  live_session* s = session_of(live);
  return s == nullptr ? "" : s->result_text.c_str();
}

// An index out of range gives the blank word. Otherwise word points into the session's result,
// until the next collect or free.
velmora_live_word velmora_live_result_word(velmora_live* live, int i) {
  velmora_live_word w{"", 0.0f, 0, 0};
  live_session* s = session_of(live);
  if (s == nullptr || i < 0 || static_cast<size_t>(i) >= s->result.size()) return w;
  const velmora::live_result_word& r = s->result[static_cast<size_t>(i)];
  w.word = r.word.c_str();
  w.probability = r.probability;
  w.t0 = r.t0;
  w.t1 = r.t1;
  return w;
}

void velmora_live_free(velmora_live* live) {
  if (live == nullptr) return;
  // The handle holds a plain pointer, so the session must be deleted before it.
  delete live->rep;
  delete live;
  velmora::return_free_memory();
}

}  // extern "C"
