/*
 * Runs the engine over recordings and turns its results into plain values that tests can compare
 * and check. read_samples supplies the audio, transcribe runs a context over it and snapshot
 * copies out what the context then holds. The context, the joined audio and the four-thread
 * results are function-local statics: the first call does the work and later ones return the same
 * object. Those cached results come from the shared context, so the first call for one replaces
 * the results that a test left there.
 */
#include "tests/support/engine_test_support.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string shipped_model_path() {
  return std::string(VELMORA_SOURCE_DIR) + "/models/quav-base.en.bin";
}

velmora_context* shared_context() {
  static velmora_context* ctx = [] {
    velmora_context* c = velmora_init_from_file_with_params(shipped_model_path().c_str(),
                                                            velmora_context_default_params());
    if (c == nullptr) {
      std::fprintf(stderr, "cannot load the shipped model\n");
      std::abort();
    }
    // The handler can still read the static pointer at exit, as a pointer has no destructor to
    // run. Tests must not free the context themselves, or it would be freed twice.
    std::atexit([] { velmora_free(shared_context()); });
    return c;
  }();
  return ctx;
}

std::vector<float> read_samples(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr || info.channels != 1 || info.samplerate != VELMORA_SAMPLE_RATE) {
    std::fprintf(stderr, "cannot read '%s' as 16 kHz mono audio\n", path.c_str());
    std::abort();
  }
  std::vector<float> samples(static_cast<size_t>(info.frames));
  // The file's stated frame count sizes the buffer and the count really read shortens it. With one
  // channel, a frame is one sample.
  samples.resize(static_cast<size_t>(sf_readf_float(f, samples.data(), info.frames)));
  sf_close(f);
  return samples;
}

std::vector<segment_snapshot> snapshot(velmora_context* ctx) {
  std::vector<segment_snapshot> out;
  for (int i = 0; i < velmora_full_n_segments(ctx); ++i) {
    segment_snapshot s;
    s.text = velmora_full_get_segment_text(ctx, i);
    s.t0 = velmora_full_get_segment_t0(ctx, i);
    s.t1 = velmora_full_get_segment_t1(ctx, i);
    for (int j = 0; j < velmora_full_n_tokens(ctx, i); ++j) {
      token_snapshot t;
      t.text = velmora_full_get_token_text(ctx, i, j);
      t.data = velmora_full_get_token_data(ctx, i, j);
      t.p = velmora_full_get_token_p(ctx, i, j);
      s.tokens.push_back(t);
    }
    out.push_back(s);
  }
  return out;
}

int transcribe(velmora_context* ctx, const velmora_full_params& params,
               const std::vector<float>& samples, std::vector<segment_snapshot>* out,
               int n_processors) {
  // data() of an empty vector need not be null, so empty audio is passed explicitly as null with
  // length 0.
  int rc = velmora_full_parallel(ctx, params, samples.empty() ? nullptr : samples.data(),
                                 static_cast<int>(samples.size()), n_processors);
  *out = snapshot(ctx);
  // By now *out has been replaced whatever the status, so callers must look at rc as well.
  return rc;
}

// Comparing whole vectors of segments with == comes here too. Times and probabilities must be
// equal with no tolerance, and a field of the token data counts only if it is named below.
bool operator==(const segment_snapshot& a, const segment_snapshot& b) {
  if (a.text != b.text || a.t0 != b.t0 || a.t1 != b.t1 || a.tokens.size() != b.tokens.size()) {
    return false;
  }
  for (size_t j = 0; j < a.tokens.size(); ++j) {
    const token_snapshot& x = a.tokens[j];
    const token_snapshot& y = b.tokens[j];
    if (x.text != y.text || x.p != y.p || x.data.token_id != y.data.token_id ||
        x.data.token_probability != y.data.token_probability ||
        x.data.token_logprob != y.data.token_logprob || x.data.token_t0 != y.data.token_t0 ||
        x.data.token_t1 != y.data.token_t1 || x.data.token_t_dtw != y.data.token_t_dtw) {
      return false;
    }
  }
  return true;
}

const joined_clips& joined() {
  static const joined_clips j = [] {
    joined_clips out;
    out.clips = librivox_clips();
    for (const librivox_clip& clip : out.clips) {
      std::vector<float> s = read_samples(clip.path);
      // Sample counts become 10 ms units, rounded down. At 160 samples a unit, a first clip of
      // 48000 samples starts at 0 and ends at 300; the second of silence makes the next one start
      // at 400.
      out.starts.push_back(static_cast<int64_t>(out.samples.size()) / kSamplesPerUnit);
      out.samples.insert(out.samples.end(), s.begin(), s.end());
      out.ends.push_back(static_cast<int64_t>(out.samples.size()) / kSamplesPerUnit);
      out.samples.insert(out.samples.end(), VELMORA_SAMPLE_RATE, 0.0f);
    }
    return out;
  }();
  return j;
}

// The three shortest clips joined the same way: enough segments for four decoders, quick to
// decode with one.
const std::vector<float>& short_joined() {
  static const std::vector<float> samples = [] {
    std::vector<float> out;
    for (const char* suffix : {"0880", "0930", "0890"}) {
      std::vector<float> s = read_samples(librivox_clip_named(suffix).path);
      out.insert(out.end(), s.begin(), s.end());
      out.insert(out.end(), VELMORA_SAMPLE_RATE, 0.0f);
    }
    return out;
  }();
  return samples;
}

velmora_full_params params_with_threads(int threads) {
  velmora_full_params p = velmora_full_default_params(VELMORA_SAMPLING_GREEDY);
  p.thread_count = threads;
  return p;
}

// The joined clips transcribed with four threads, computed once.
const std::vector<segment_snapshot>& four_thread_result() {
  static const std::vector<segment_snapshot> result = [] {
    std::vector<segment_snapshot> out;
    // A failure is reported in the test that happens to call first; later callers get the stored
    // result without a new report.
    EXPECT_EQ(0, transcribe(shared_context(), params_with_threads(4), joined().samples, &out));
    return out;
  }();
  return result;
}

// The short joined clips with four threads, computed once.
const std::vector<segment_snapshot>& short_result() {
  static const std::vector<segment_snapshot> result = [] {
    std::vector<segment_snapshot> out;
    EXPECT_EQ(0, transcribe(shared_context(), params_with_threads(4), short_joined(), &out));
    return out;
  }();
  return result;
}

void expect_invariants(velmora_context* ctx, const std::vector<segment_snapshot>& segments,
                       int64_t audio_begin, int64_t audio_end) {
  const velmora_token eot = velmora_token_eot(ctx);
  int64_t previous_end = audio_begin;
  for (size_t i = 0; i < segments.size(); ++i) {
    const segment_snapshot& s = segments[i];
    SCOPED_TRACE("segment " + std::to_string(i) + ":" + s.text);
    // Segments may touch but not overlap, and each must last at least one unit.
    EXPECT_LE(previous_end, s.t0);
    EXPECT_LT(s.t0, s.t1);
    EXPECT_LE(s.t1, audio_end);
    previous_end = s.t1;
    // ASSERT leaves the function at once, so the first character of an empty text is not judged
    // and the segments after it go unchecked.
    ASSERT_FALSE(s.text.empty());
    EXPECT_EQ(' ', s.text[0]);
    EXPECT_EQ(std::string::npos, s.text.find('('));
    EXPECT_EQ(std::string::npos, s.text.find("  "));
    std::string words;
    int64_t token_end = s.t0;
    for (const token_snapshot& t : s.tokens) {
      SCOPED_TRACE("token '" + t.text + "'");
      const velmora_token_data& d = t.data;
      EXPECT_GE(d.token_id, 0);
      EXPECT_GE(d.token_probability, 0.0f);
      EXPECT_LE(d.token_probability, 1.0f);
      EXPECT_EQ(t.p, d.token_probability);
      // A probability of 0.5, for example, needs a logarithm within 0.001 of -0.6931.
      EXPECT_NEAR(std::log(d.token_probability), d.token_logprob, 1e-3);
      EXPECT_LE(token_end, d.token_t0);
      EXPECT_LE(d.token_t0, d.token_t1);
      EXPECT_LE(d.token_t1, s.t1);
      EXPECT_EQ(-1, d.token_t_dtw);
      token_end = d.token_t0;
      if (d.token_id < eot) {
        // A blank and at least one more character. Tokens " the" and " cat" add up to " the cat",
        // which must equal the segment's text; special tokens add nothing, so a segment made only
        // of them fails.
        ASSERT_GE(t.text.size(), 2u);
        EXPECT_EQ(' ', t.text[0]);
        words += t.text;
      } else {
        EXPECT_NE(' ', t.text[0]) << "special tokens carry no leading blank";
      }
    }
    EXPECT_EQ(s.text, words) << "the text is the words of the segment's word tokens";
  }
}
