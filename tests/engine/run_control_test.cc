// What steers a run: cropping, callbacks, abort, search width, DTW times, and audio that holds
// no speech at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/velmora.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/librivox.h"

namespace {

// Runs the engine through velmora.h and checks what each setting or callback does to the results
// and the return status. Most tests share one context, whose stored results are replaced by the
// next run, so transcribe hands the segments back as snapshots that can be compared later. The
// pair short_joined and short_result serves as a reference: a finished run with callbacks or
// pauses must end with equal segments. The callbacks record into a callback_log or pausing_run
// passed as user data, which has to outlive the run.
TEST(RunControl, OffsetAndDurationCropWithAbsoluteTimes) {
  const std::vector<float> samples = read_samples(librivox_clip_named("0870").path);
  // Times stay those of the whole recording: an offset of 2000 ms with 1500 ms of audio must lie
  // in 200 to 350, not 0 to 150. A duration of 0 sets no end, which is why the first case may run
  // to 710. The offset of -50 gets the bounds of an offset of 0: 1500 ms end at 150, not at 145.
  struct {
    int offset_ms, duration_ms;
    int64_t begin, end;  // 10 ms units the results must lie in
  } cases[] = {
      {5000, 0, 500, 710},
      {2000, 1500, 200, 350},
      {-50, 1500, 0, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset_ms) + " duration " +
                 std::to_string(c.duration_ms));
    velmora_full_params p = params_with_threads(2);
    p.audio_offset_ms = c.offset_ms;
    p.audio_duration_ms = c.duration_ms;
    std::vector<segment_snapshot> segments;
    ASSERT_EQ(0, transcribe(shared_context(), p, samples, &segments));
    ASSERT_FALSE(segments.empty());
    EXPECT_GE(segments.front().t0, c.begin);
    EXPECT_LE(segments.back().t1, c.end);
    expect_invariants(shared_context(), segments, c.begin, c.end);
  }
  // An offset past the end leaves nothing to decode.
  velmora_full_params p = params_with_threads(1);
  p.audio_offset_ms = 60000;
  std::vector<segment_snapshot> none;
  // Past the end is no error: the status is still 0.
  EXPECT_EQ(0, transcribe(shared_context(), p, samples, &none));
  EXPECT_TRUE(none.empty());
}

// What the callbacks saw, in order.
struct callback_log {
  // The context the callbacks should be handed; params_with_callbacks sets it.
  velmora_context* ctx = nullptr;
  std::vector<std::string> events;
  int segments_announced = 0;
  // Start of the latest announced segment, kept from call to call; -1 lies below a start of 0, so
  // a first segment at 0 passes.
  int64_t last_t0 = -1;
  // Set when a callback sees a wrong context, count or start time, and not cleared again, so one
  // look after the run covers all calls.
  bool out_of_order = false;
  std::vector<int> progress;
  int abort_polls = 0;
  int abort_after = -1;  // answer true on this poll (0-based); -1 never
  bool begin_answer = true;
};

// Checks that n_new segments were added at the end of the context's list. With 3 announced before
// and n_new 2, the context must hold 5, and the loop looks at segments 3 and 4. Starts must not
// fall below the last one seen, also from one call to the next.
void on_new_segment(velmora_context* ctx, velmora_state*, int n_new, void* user) {
  auto* log = static_cast<callback_log*>(user);
  log->events.push_back("segment");
  const int n = velmora_full_n_segments(ctx);
  if (ctx != log->ctx || n_new < 1 || n != log->segments_announced + n_new)
    log->out_of_order = true;
  for (int i = n - n_new; i < n; ++i) {
    if (velmora_full_get_segment_t0(ctx, i) < log->last_t0) log->out_of_order = true;
    log->last_t0 = velmora_full_get_segment_t0(ctx, i);
  }
  log->segments_announced = n;
}

void on_progress(velmora_context*, velmora_state*, int progress, void* user) {
  auto* log = static_cast<callback_log*>(user);
  log->events.push_back("progress");
  log->progress.push_back(progress);
}

// The answer decides whether the run goes on: false makes it fail, with this as its only event.
bool on_encoder_begin(velmora_context* ctx, velmora_state*, void* user) {
  auto* log = static_cast<callback_log*>(user);
  log->events.push_back("begin");
  if (ctx != log->ctx) log->out_of_order = true;
  return log->begin_answer;
}

bool on_abort(void* user) {
  auto* log = static_cast<callback_log*>(user);
  log->events.push_back("abort");
  // Compares the number of polls before this one, then counts it. With abort_after 1 the first
  // poll (0) answers no and the second (1) yes, leaving abort_polls at 2; -1 matches no count.
  return log->abort_polls++ == log->abort_after;
}

// The parameters keep the bare pointer to log, and log expects shared_context, so the run must use
// that context and end before log goes away.
velmora_full_params params_with_callbacks(callback_log* log, int threads) {
  velmora_full_params p = params_with_threads(threads);
  log->ctx = shared_context();
  p.new_segment_callback = on_new_segment;
  p.new_segment_callback_user_data = log;
  p.progress_callback = on_progress;
  p.progress_callback_user_data = log;
  p.encoder_begin_callback = on_encoder_begin;
  p.encoder_begin_callback_user_data = log;
  p.abort_callback = on_abort;
  p.abort_callback_user_data = log;
  return p;
}

TEST(RunControl, CallbacksArriveInOrderBeforeTheRunReturns) {
  callback_log log;
  std::vector<segment_snapshot> segments;
  ASSERT_EQ(
      0, transcribe(shared_context(), params_with_callbacks(&log, 4), short_joined(), &segments));
  ASSERT_FALSE(log.events.empty());
  EXPECT_EQ("begin", log.events.front());
  int begins = 0;
  for (const std::string& e : log.events) begins += e == "begin";
  EXPECT_EQ(1, begins);
  EXPECT_FALSE(log.out_of_order);
  // The sum of all n_new equals the number of segments the run returned, so none was left
  // unannounced.
  EXPECT_EQ(static_cast<int>(segments.size()), log.segments_announced);
  ASSERT_FALSE(log.progress.empty());
  for (size_t i = 1; i < log.progress.size(); ++i) EXPECT_LE(log.progress[i - 1], log.progress[i]);
  EXPECT_EQ(100, log.progress.back());
  EXPECT_TRUE(segments == short_result()) << "callbacks change nothing in the results";
}

TEST(RunControl, AbortIsPolledEverySecondAndStopsTheRun) {
  const std::vector<float> samples = read_samples(librivox_clip_named("0880").path);
  callback_log polls;
  std::vector<segment_snapshot> segments;
  ASSERT_EQ(0, transcribe(shared_context(), params_with_callbacks(&polls, 1), samples, &segments));
  // The division drops the part second: 2.9 seconds of audio would need at least 2 polls.
  EXPECT_GE(polls.abort_polls, static_cast<int>(samples.size() / VELMORA_SAMPLE_RATE));

  // On the first round segments still holds the successful run's result, so finding it empty below
  // shows that the stopped run's answer replaced it.
  for (int threads : {1, 4}) {
    callback_log log;
    log.abort_after = 1;
    ASSERT_NE(0, transcribe(shared_context(), params_with_callbacks(&log, threads), short_joined(),
                            &segments));
    EXPECT_TRUE(segments.empty()) << "a stopped run leaves no results";
    // Polls 0 and 1 make 2; a thread that asked once more after the yes would make it 3.
    EXPECT_EQ(2, log.abort_polls) << "nothing polls after the answer to stop";
  }
}

// A run that pauses twice and lets another run use the context meanwhile.
struct pausing_run {
  std::vector<float> other;          // what runs in each pause
  std::vector<double> seconds_left;  // as each poll that answered yes saw it
  int polls = 0;
  int pauses = 0;
  // Entry i here and entry i of statuses belong to the same pause.
  std::vector<std::vector<segment_snapshot>> in_pauses;
  std::vector<int> statuses;
};

// The second poll comes while the first piece is decoded, which is dropped and decoded again.
bool pause_on_second_and_seventh_poll(double seconds_left, void* user_data) {
  auto* run = static_cast<pausing_run*>(user_data);
  // polls is raised only after this test, so 1 and 6 are the second and the seventh poll. From the
  // eighth on the answer is no, which lets the run finish.
  const bool pause = run->polls == 1 || run->polls == 6;
  ++run->polls;
  if (pause) run->seconds_left.push_back(seconds_left);
  return pause;
}

// Joins its thread before it returns, so the other run is over when the paused one goes on, and
// that thread can write to run without a lock. A whole transcribe on the same context happens
// inside this callback, so the paused run must have let go of the context by then.
void run_the_other(velmora_context* ctx, void* user_data) {
  auto* run = static_cast<pausing_run*>(user_data);
  ++run->pauses;
  // Another thread, as a server's other request would.
  std::thread([&] {
    std::vector<segment_snapshot> got;
    run->statuses.push_back(transcribe(ctx, params_with_threads(2), run->other, &got));
    run->in_pauses.push_back(got);
  }).join();
}

// Takes the clip's result alone first, then runs the clip in both pauses of a longer run and
// expects each result to be what it is without the other. The reference is made with 1 thread, the
// inner runs use 2 and the outer ones 1 and 4, so the thread count must not show in the results
// either.
TEST(RunControl, APausedRunLetsAnotherRunInBetweenAndEndsAsIfItHadNot) {
  std::vector<float> clip = read_samples(librivox_clip_named("0880").path);
  // Cuts the clip to two seconds; min keeps resize from padding a shorter clip with zeros.
  clip.resize(std::min<size_t>(clip.size(), 2 * VELMORA_SAMPLE_RATE));
  std::vector<segment_snapshot> alone;
  ASSERT_EQ(0, transcribe(shared_context(), params_with_threads(1), clip, &alone));

  for (int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    pausing_run run;
    run.other = clip;
    velmora_full_params p = params_with_threads(threads);
    p.pause_wanted_callback = pause_on_second_and_seventh_poll;
    p.pause_wanted_callback_user_data = &run;
    p.pause_callback = run_the_other;
    p.pause_callback_user_data = &run;
    std::vector<segment_snapshot> segments;
    ASSERT_EQ(0, transcribe(shared_context(), p, short_joined(), &segments));
    EXPECT_EQ(2, run.pauses);
    EXPECT_TRUE(segments == short_result()) << "the pauses changed the results";
    ASSERT_EQ(2u, run.in_pauses.size());
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(0, run.statuses[i]);
      EXPECT_TRUE(run.in_pauses[i] == alone) << "the run in pause " << i;
    }
    // No more is left at the second pause than at the first, and some of the audio at each.
    ASSERT_EQ(2u, run.seconds_left.size());
    EXPECT_GE(run.seconds_left[0], run.seconds_left[1]);
    EXPECT_GT(run.seconds_left[1], 0);
    // Even the first pause, at the second poll, must see less than the whole length left.
    EXPECT_LT(run.seconds_left[0],
              static_cast<double>(short_joined().size()) / VELMORA_SAMPLE_RATE);
  }
  // Without a pause callback, a yes asks nothing of the run.
  pausing_run run;
  velmora_full_params p = params_with_threads(2);
  p.pause_wanted_callback = pause_on_second_and_seventh_poll;
  p.pause_wanted_callback_user_data = &run;
  std::vector<segment_snapshot> segments;
  ASSERT_EQ(0, transcribe(shared_context(), p, short_joined(), &segments));
  // Without pause_callback the question is not even put: no polls at all.
  EXPECT_EQ(0, run.polls);
  EXPECT_TRUE(segments == short_result());
}

bool always(double, void*) { return true; }
// Returns at once and only counts the call, so a pause is still wanted when the run goes on.
void make_no_pause(velmora_context*, void* user_data) { ++*static_cast<int*>(user_data); }

// The count ties the two questions together. Abort polls 0, 1 and 2 answer no and each lets one
// pause through; poll 3 answers yes and ends the run before a fourth, so 3 pauses are counted.
TEST(RunControl, APauseThatIsWantedButNeverMadeEndsWhenTheRunIsAborted) {
  // A caller whose client has left wants a pause and can make none: the run must not spin.
  callback_log log;
  log.abort_after = 3;
  int pauses = 0;
  velmora_full_params p = params_with_callbacks(&log, 2);
  p.pause_wanted_callback = always;
  p.pause_callback = make_no_pause;
  p.pause_callback_user_data = &pauses;
  std::vector<segment_snapshot> segments;
  EXPECT_NE(0, transcribe(shared_context(), p, short_joined(), &segments));
  EXPECT_TRUE(segments.empty());
  EXPECT_EQ(3, pauses);
}

TEST(RunControl, RefusedEncoderBeginFailsTheRunBeforeDecoding) {
  // A successful run first, so that its results are there to be replaced.
  ASSERT_EQ(0, velmora_full_parallel(shared_context(), params_with_threads(1),
                                     short_joined().data(), VELMORA_SAMPLE_RATE * 3, 1));
  ASSERT_GT(velmora_full_n_segments(shared_context()), 0);
  callback_log log;
  log.begin_answer = false;
  std::vector<segment_snapshot> segments;
  EXPECT_NE(
      0, transcribe(shared_context(), params_with_callbacks(&log, 4), joined().samples, &segments));
  EXPECT_TRUE(segments.empty());
  // The whole list is compared, so progress, a segment or an abort poll after the refusal would
  // fail here.
  EXPECT_EQ(std::vector<std::string>{"begin"}, log.events);
}

// Only the status and the invariants are checked: an input without speech may still give segments,
// as long as they are well formed.
TEST(RunControl, DegenerateAudioSucceeds) {
  uint32_t seed = 12345;
  auto noise = [&seed] {
    // The product wraps at 32 bits, and the fixed seed gives the same noise on each run. Dropping
    // 8 bits leaves 0 to 2^24 - 1, which a float holds exactly; dividing by 2^23 and taking off 1
    // maps that to -1 up to just below 1.
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / static_cast<float>(1u << 23) - 1.0f;
  };
  const size_t n = 2 * VELMORA_SAMPLE_RATE;
  std::vector<float> full_scale_noise(n), with_nan(n, std::nanf("")), with_inf(n), loud(n);
  for (float& x : full_scale_noise) x = noise();
  // Neighbouring infinities have opposite signs, so adding two of them gives NaN. The sine swings
  // to 3, three times full scale.
  for (size_t i = 0; i < n; ++i) {
    with_inf[i] = i % 2 ? INFINITY : -INFINITY;
    loud[i] = 3.0f * std::sin(static_cast<float>(i) * 0.05f);
  }
  std::vector<float> speech_with_nan = read_samples(librivox_clip_named("0880").path);
  for (size_t i = 0; i < speech_with_nan.size(); i += 97) speech_with_nan[i] = std::nanf("");
  struct {
    const char* name;
    std::vector<float> samples;
  } cases[] = {
      {"no samples", {}},
      {"one sample", {0.5f}},
      {"silence", std::vector<float>(n, 0.0f)},
      {"full-scale noise", full_scale_noise},
      {"NaN", with_nan},
      {"infinities", with_inf},
      {"out of range", loud},
      {"speech with NaN", speech_with_nan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<segment_snapshot> segments;
    EXPECT_EQ(0, transcribe(shared_context(), params_with_threads(4), c.samples, &segments));
    // The 1 makes room for a last unit that is only partly filled: a single sample gives 0 + 1, so
    // times up to 1 are allowed.
    expect_invariants(shared_context(), segments, 0,
                      static_cast<int64_t>(c.samples.size()) / kSamplesPerUnit + 1);
  }
}

TEST(RunControl, BeamSearchWidensTheSearchAndStillTranscribes) {
  const librivox_clip clip = librivox_clip_named("0880");
  velmora_full_params p = velmora_full_default_params(VELMORA_SAMPLING_BEAM_SEARCH);
  p.beam_width = 5;
  std::vector<segment_snapshot> wide;
  ASSERT_EQ(0, transcribe(shared_context(), p, read_samples(clip.path), &wide));
  std::string text;
  for (const segment_snapshot& s : wide) text += s.text;
  const std::vector<std::string> reference = words_of(clip.transcript);
  // Half the words, rounded down, may be wrong. The wide search has to give the speech; it is not
  // compared with the default search.
  EXPECT_LE(word_errors(reference, words_of(text)), reference.size() / 2) << text;
  expect_invariants(shared_context(), wide, 0, 300);
}

TEST(RunControl, DtwTimestampsGiveTheWordStart) {
  velmora_context_params cp = velmora_context_default_params();
  // This is set when a context is made, so the test needs a context of its own and frees it at the
  // end.
  cp.dtw_timestamps = true;
  velmora_context* ctx = velmora_init_from_file_with_params(shipped_model_path().c_str(), cp);
  ASSERT_NE(nullptr, ctx);
  velmora_full_params p = params_with_threads(1);
  p.audio_duration_ms = 1500;
  std::vector<segment_snapshot> segments;
  ASSERT_EQ(0, transcribe(ctx, p, read_samples(librivox_clip_named("0880").path), &segments));
  ASSERT_FALSE(segments.empty());
  for (const segment_snapshot& s : segments) {
    for (const token_snapshot& t : s.tokens) EXPECT_EQ(t.data.token_t0, t.data.token_t_dtw);
  }
  velmora_free(ctx);
}

TEST(RunControl, IndicesOutOfRangeGiveEmptyAnswers) {
  velmora_context* ctx = shared_context();
  velmora_full_params p = params_with_threads(1);
  p.audio_duration_ms = 1500;
  std::vector<segment_snapshot> segments;
  ASSERT_EQ(0, transcribe(ctx, p, read_samples(librivox_clip_named("0880").path), &segments));
  const int n = velmora_full_n_segments(ctx);
  ASSERT_GT(n, 0);
  // Segment 0 is known to exist after the assertion above; m is the first index past its tokens.
  const int m = velmora_full_n_tokens(ctx, 0);
  struct {
    // The values -1, n and m lie one step outside the valid range. INT32_MAX would overflow in a
    // check that adds to the index before comparing.
    int i, j;
  } cases[] = {{-1, 0}, {n, 0}, {0, -1}, {0, m}, {INT32_MAX, INT32_MAX}};
  for (const auto& c : cases) {
    EXPECT_STREQ("", velmora_full_get_token_text(ctx, c.i, c.j));
    EXPECT_EQ(0, velmora_full_get_token_id(ctx, c.i, c.j));
    EXPECT_EQ(0.0f, velmora_full_get_token_p(ctx, c.i, c.j));
    EXPECT_EQ(0, velmora_full_get_token_data(ctx, c.i, c.j).token_t1);
  }
  for (int i : {-1, n}) {
    EXPECT_STREQ("", velmora_full_get_segment_text(ctx, i));
    EXPECT_EQ(0, velmora_full_get_segment_t0(ctx, i));
    EXPECT_EQ(0, velmora_full_get_segment_t1(ctx, i));
    EXPECT_EQ(0, velmora_full_n_tokens(ctx, i));
    EXPECT_FALSE(velmora_full_get_segment_speaker_turn_next(ctx, i));
  }
}

}  // namespace

namespace {

TEST(RunControl, RecogniserLogReachesStandardErrorOnlyInDebugMode) {
  velmora_full_params p = params_with_threads(1);
  p.audio_duration_ms = 1000;
  const std::vector<float> samples = read_samples(librivox_clip_named("0880").path);
  std::vector<segment_snapshot> segments;
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "quiet");
    p.engine_debug_mode = debug;
    testing::internal::CaptureStderr();
    // An expectation, not an assertion: returning here would leave the capture open, and the
    // captured text has to be fetched before the next round can start one.
    EXPECT_EQ(0, transcribe(shared_context(), p, samples, &segments));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(debug, !err.empty()) << err;
  }
}

}  // namespace

namespace {

// Both clips run alone on the shared context first, then at the same time on two contexts. Clip b
// moves to the second one, so equal results also show that they do not depend on which context
// made them.
TEST(RunControl, TwoContextsRunAtOnceWithoutDisturbingEachOther) {
  const std::vector<float> a = read_samples(librivox_clip_named("0880").path);
  const std::vector<float> b = read_samples(librivox_clip_named("0930").path);
  std::vector<segment_snapshot> alone_a, alone_b;
  ASSERT_EQ(0, transcribe(shared_context(), params_with_threads(1), a, &alone_a));
  ASSERT_EQ(0, transcribe(shared_context(), params_with_threads(1), b, &alone_b));

  velmora_context* other = velmora_init_from_file_with_params(shipped_model_path().c_str(),
                                                              velmora_context_default_params());
  ASSERT_NE(nullptr, other);
  std::vector<segment_snapshot> together_a, together_b;
  // Starts as a failure, so only a status stored by the thread can pass the check.
  int rc_b = -1;
  std::thread second([&] { rc_b = transcribe(other, params_with_threads(2), b, &together_b); });
  const int rc_a = transcribe(shared_context(), params_with_threads(2), a, &together_a);
  // The join has to come before other is freed and before rc_b and together_b are read: the thread
  // uses all three until it ends.
  second.join();
  velmora_free(other);
  EXPECT_EQ(0, rc_a);
  EXPECT_EQ(0, rc_b);
  EXPECT_TRUE(together_a == alone_a);
  EXPECT_TRUE(together_b == alone_b);
}

}  // namespace
