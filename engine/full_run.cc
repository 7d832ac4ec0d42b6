#include "engine/full_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "engine/pcm16.h"
#include "engine/recogniser_kinds.h"
#include "engine/voice_activity.h"

namespace velmora {
namespace {

constexpr int64_t kSamplesPerFrame = VELMORA_SAMPLE_RATE / 100;  // one 10 ms unit
constexpr int64_t kSamplesPerMs = VELMORA_SAMPLE_RATE / 1000;

// What the workers share. Every callback is called with report_lock held, so the caller's
// callbacks never run concurrently even though they run on the workers' threads.
struct run_state {
  engine_context* ctx = nullptr;
  velmora_context* handle = nullptr;
  const velmora_full_params* p = nullptr;
  const float* samples = nullptr;  // the cropped audio
  const std::vector<sample_span>* spans = nullptr;
  int64_t crop_begin = 0;  // samples of the caller's buffer before the cropped audio
  int64_t end_limit = 0;   // end of the cropped audio, 10 ms units, absolute
  bool wide = false;

  std::atomic<size_t> next_span{0};
  std::atomic<bool> stop{false};

  std::mutex report_lock;  // guards everything below and ctx->results during the run
  bool aborted = false;
  bool pausing = false;      // the threads take no further piece: the run pauses
  std::vector<size_t> redo;  // pieces left unfinished for a pause, to be decoded again
  bool failed = false;
  std::vector<std::vector<run_segment>> finished;  // per span
  std::vector<bool> done;
  size_t next_report = 0;   // first span not yet added to the results
  size_t samples_done = 0;  // of all finished spans
  size_t samples_total = 0;
  int last_progress = -1;
};

bool poll_abort(run_state* s) {
  if (s->stop.load()) return true;
  if (s->p->abort_callback == nullptr) return false;
  std::lock_guard<std::mutex> hold(s->report_lock);
  if (s->aborted) return true;
  if (s->p->abort_callback(s->p->abort_callback_user_data)) {
    s->aborted = true;
    s->stop = true;
  }
  return s->aborted;
}

// Whether the run is to pause: the first thread to ask asks the caller, the others follow its
// answer until the pause has ended.
bool wants_pause(run_state* s) {
  if (s->p->pause_callback == nullptr || s->p->pause_wanted_callback == nullptr) return false;
  std::lock_guard<std::mutex> hold(s->report_lock);
  if (s->pausing) return true;
  const double left = static_cast<double>(s->samples_total - s->samples_done) / VELMORA_SAMPLE_RATE;
  s->pausing = s->p->pause_wanted_callback(left, s->p->pause_wanted_callback_user_data);
  return s->pausing;
}

// Called with report_lock held.
void report_progress(run_state* s, int percent) {
  if (percent <= s->last_progress) return;
  s->last_progress = percent;
  if (s->p->progress_callback != nullptr) {
    s->p->progress_callback(s->handle, nullptr, percent, s->p->progress_callback_user_data);
  }
}

// Adds the finished spans that continue the results in time order. report_lock held.
void report_finished(run_state* s) {
  while (s->next_report < s->done.size() && s->done[s->next_report]) {
    std::vector<run_segment>& add = s->finished[s->next_report];
    const int n_new = static_cast<int>(add.size());
    for (run_segment& seg : add) s->ctx->results.segments.push_back(std::move(seg));
    add.clear();
    add.shrink_to_fit();
    ++s->next_report;
    if (n_new > 0 && s->p->new_segment_callback != nullptr) {
      s->p->new_segment_callback(s->handle, nullptr, n_new, s->p->new_segment_callback_user_data);
    }
  }
}

void work_on_spans(run_state* s, utterance_decoder* d);

// The body of every worker thread; nothing may escape a thread, so a failure stops the run.
void work(run_state* s, utterance_decoder* d) {
  try {
    work_on_spans(s, d);
  } catch (...) {
    std::lock_guard<std::mutex> hold(s->report_lock);
    if (!s->failed) std::fprintf(stderr, "velmora_full_parallel: a decoder thread failed\n");
    s->failed = true;
    s->stop = true;
  }
}

void work_on_spans(run_state* s, utterance_decoder* d) {
  std::vector<decoded_utterance> words;
  utterance_start how;
  how.wide = s->wide;
  // A pause need not wait for the pieces in flight, which may take seconds: they are left and
  // decoded again after it, from their start, which gives the same words.
  how.should_stop = [s] { return poll_abort(s) || wants_pause(s); };
  for (;;) {
    if (s->stop.load() || wants_pause(s)) return;
    size_t k = 0;
    {
      std::lock_guard<std::mutex> hold(s->report_lock);
      if (!s->redo.empty()) {
        k = s->redo.back();
        s->redo.pop_back();
      } else {
        k = s->next_span.fetch_add(1);
      }
    }
    if (k >= s->spans->size()) return;
    const sample_span span = (*s->spans)[k];
    how.position = static_cast<int64_t>(span.begin);
    words.clear();
    const bool ok = d->start(how) &&
                    d->feed(s->samples + span.begin, span.end - span.begin, &words) &&
                    d->finish(&words) && words.size() == 1;
    if (!ok) {
      std::lock_guard<std::mutex> hold(s->report_lock);
      if (s->pausing && !s->stop.load()) {
        s->redo.push_back(k);
        return;
      }
      if (!s->aborted && !s->failed) {
        s->failed = true;
        std::fprintf(stderr, "velmora_full_parallel: the recogniser failed on a segment\n");
      }
      s->stop = true;
      return;
    }
    segment_rules rules;
    rules.frame_offset = (s->crop_begin + static_cast<int64_t>(span.begin)) / kSamplesPerFrame;
    rules.end_limit = s->end_limit;
    rules.max_length = s->p->max_segment_length;
    rules.dtw = s->ctx->params.dtw_timestamps;
    std::vector<run_segment> segments = build_segments(words.front(), rules);

    std::lock_guard<std::mutex> hold(s->report_lock);
    if (s->stop.load()) return;
    s->finished[k] = std::move(segments);
    s->done[k] = true;
    s->samples_done += span.end - span.begin;
    report_finished(s);
    report_progress(s, static_cast<int>(100.0 * static_cast<double>(s->samples_done) /
                                        static_cast<double>(s->samples_total)));
  }
}

// Decodes pieces on n_wanted decoders of the context, the caller's thread among them, until
// none is left, the run stops or it pauses. False when no decoder could be loaded.
bool decode_pieces(run_state* s, engine_context* ctx, size_t n_wanted) {
  std::string error;
  const size_t n_workers = grow_pool(&ctx->pool, *ctx->model, n_wanted, &error);
  if (n_workers == 0) {
    std::fprintf(stderr, "velmora_full_parallel: %s\n", error.c_str());
    return false;
  }
  std::vector<std::thread> threads;
  for (size_t w = 1; w < n_workers; ++w) {
    try {
      threads.emplace_back(work, s, ctx->pool.decoders[w].get());
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running share the work
    }
  }
  work(s, ctx->pool.decoders[0].get());
  for (std::thread& t : threads) t.join();
  return true;
}

// The recogniser's own log on standard error while it lives, when asked for.
struct debug_log_scope {
  debug_log_scope(const recogniser_model& model, bool on)
      : kind(on ? find_recogniser_kind(model.info.kind) : nullptr) {
    if (kind != nullptr) kind->show_log(true);
  }
  ~debug_log_scope() {
    if (kind != nullptr) kind->show_log(false);
  }
  debug_log_scope(const debug_log_scope&) = delete;
  debug_log_scope& operator=(const debug_log_scope&) = delete;
  const recogniser_kind* kind;
};

// The cropped audio cut at its pauses, into pieces that the model's decoders take whole.
std::vector<sample_span> split_audio(const recogniser_model& model, const float* samples,
                                     size_t n_samples) {
  pause_rules rules;
  const int most_frames = model.info.max_utterance_ms / 10 - 2 * rules.padding;
  if (model.info.max_utterance_ms > 0) {
    rules.max_length = std::max(1, std::min(rules.max_length, most_frames));
  }
  // The levels of speech and pauses are measured in 16-bit steps.
  const std::vector<int16_t> pcm = sixteen_bit_samples(samples, n_samples);
  return split_at_pauses(pcm.data(), pcm.size(), rules);
}

}  // namespace

run_status run_full(engine_context* ctx, velmora_context* handle, const velmora_full_params& p,
                    const float* samples, int n_samples, int n_processors) {
  const auto start = std::chrono::steady_clock::now();
  ctx->results = run_results();
  ctx->results.language_id = ctx->model->language_id;
  debug_log_scope debug(*ctx->model, p.engine_debug_mode);
  if (p.language_detection) return run_ok;

  // The part of the buffer to decode.
  const int64_t total = samples == nullptr ? 0 : std::max(0, n_samples);
  const int64_t crop_begin =
      std::min(total, int64_t{std::max(0, p.audio_offset_ms)} * kSamplesPerMs);
  int64_t crop_end = total;
  if (p.audio_duration_ms > 0) {
    crop_end = std::min(total, crop_begin + int64_t{p.audio_duration_ms} * kSamplesPerMs);
  }
  const std::vector<sample_span> spans =
      split_audio(*ctx->model, samples + crop_begin, static_cast<size_t>(crop_end - crop_begin));

  if (p.encoder_begin_callback != nullptr &&
      !p.encoder_begin_callback(handle, nullptr, p.encoder_begin_callback_user_data)) {
    std::fprintf(stderr, "velmora_full_parallel: the encoder-begin callback refused the run\n");
    return run_refused;
  }

  run_state s;
  s.ctx = ctx;
  s.handle = handle;
  s.p = &p;
  s.samples = samples + crop_begin;
  s.spans = &spans;
  s.crop_begin = crop_begin;
  s.end_limit = (crop_end + kSamplesPerFrame - 1) / kSamplesPerFrame;
  s.wide = p.sampling_strategy == VELMORA_SAMPLING_BEAM_SEARCH && p.beam_width >= 2;
  s.finished.resize(spans.size());
  s.done.assign(spans.size(), false);
  for (const sample_span& span : spans) s.samples_total += span.end - span.begin;

  std::chrono::steady_clock::duration paused{};
  const size_t wanted = static_cast<size_t>(std::max(1, p.thread_count)) *
                        static_cast<size_t>(std::max(1, n_processors));
  const auto pieces_left = [&s, &spans] {
    return s.next_span.load() < spans.size() || !s.redo.empty();
  };
  while (pieces_left() && !s.stop.load()) {
    if (!decode_pieces(&s, ctx, std::min(wanted, spans.size()))) return run_failed;
    // Abort is polled before each pause: a caller whose client has left may want a pause that
    // it can no longer make, and the run must then end rather than ask for it again.
    if (!pieces_left() || s.stop.load() || poll_abort(&s)) break;
    // The threads stopped taking pieces for a pause: while it lasts the context is the
    // caller's, and whatever runs on it leaves this run's results as they were.
    const auto pause_start = std::chrono::steady_clock::now();
    run_results mine = std::move(ctx->results);
    p.pause_callback(handle, p.pause_callback_user_data);
    ctx->results = std::move(mine);
    paused += std::chrono::steady_clock::now() - pause_start;
    std::lock_guard<std::mutex> hold(s.report_lock);
    s.pausing = false;
  }

  if (s.aborted || s.failed) {
    ctx->results = run_results();
    ctx->results.language_id = ctx->model->language_id;
    if (s.aborted) std::fprintf(stderr, "velmora_full_parallel: the run was aborted\n");
    return s.aborted ? run_aborted : run_failed;
  }
  {
    std::lock_guard<std::mutex> hold(s.report_lock);
    report_progress(&s, 100);
  }
  ctx->timings.decode_ms +=
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start - paused)
          .count();
  ctx->timings.audio_ms += static_cast<double>(crop_end - crop_begin) / kSamplesPerMs;
  ++ctx->timings.runs;
  return run_ok;
}

}  // namespace velmora
