/*
 * Loads the shipped model and WAV recordings, runs the engine and turns its results into values
 * that tests can keep and compare. A run leaves its results inside the context, where the next run
 * replaces them, so transcribe copies them out through snapshot straight after the call. The
 * context is shared by the whole program, which makes that copy necessary for comparing two runs.
 * A model or recording that cannot be loaded aborts the program instead of failing one test.
 */
#include "tests/engine/engine_test_support.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string shipped_model_path() {
  return std::string(VELMORA_SOURCE_DIR) + "/models/quav-base.en.bin";
}

velmora_context* shared_context() {
  // The static's initialiser runs once, on the first call. The exit handler may call
  // shared_context() again because ctx is set by the time it runs; a direct call inside the
  // initialiser would re-enter it.
  static velmora_context* ctx = [] {
    velmora_context* c = velmora_init_from_file_with_params(shipped_model_path().c_str(),
                                                            velmora_context_default_params());
    if (c == nullptr) {
      std::fprintf(stderr, "cannot load the shipped model\n");
      std::abort();
    }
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
  // Shrinks the buffer to the frames really read, in case the header promised more. With one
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
  int rc = velmora_full_parallel(ctx, params, samples.empty() ? nullptr : samples.data(),
                                 static_cast<int>(samples.size()), n_processors);
  *out = snapshot(ctx);
  // The results are copied even when rc reports a failure, so callers check the status before they
  // trust *out.
  return rc;
}

size_t word_errors(const std::vector<std::string>& reference,
                   const std::vector<std::string>& hypothesis) {
  // row[j] is the distance between the reference words handled so far and the first j hypothesis
  // words; two rows are enough. For "wash water" against "washwater", row goes from {0, 1} to {1,
  // 1} to {2, 2}: two errors.
  std::vector<size_t> row(hypothesis.size() + 1), next(hypothesis.size() + 1);
  for (size_t j = 0; j <= hypothesis.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= reference.size(); ++i) {
    next[0] = i;
    for (size_t j = 1; j <= hypothesis.size(); ++j) {
      const size_t substitute = row[j - 1] + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1);
      // The other two choices are a reference word left out, row[j] + 1, and an extra hypothesis
      // word, next[j - 1] + 1.
      next[j] = std::min({substitute, row[j] + 1, next[j - 1] + 1});
    }
    row.swap(next);
  }
  return row[hypothesis.size()];
}

// Floats are compared exactly, so equal means the same numbers and not merely the same words. The
// token counts are compared first, which keeps b.tokens[j] in range.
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
