/*
 * Turns pieces of 16-bit PCM into float samples at the engine's rate, through one soxr stream kept
 * between calls so that its filter history carries over from piece to piece. open_live_resampler
 * comes first; it leaves the state null when the rates already match, which the other two
 * functions take to mean that samples need only conversion and that nothing is held back. Flushing
 * ends the soxr stream, so the resampler is opened again before new audio.
 */
#include "audio/live_resampler.h"

#include <soxr.h>

#include <cstdint>

#include "engine/velmora.h"

struct live_resampler_state {
  soxr_t soxr = nullptr;
};

void live_resampler_state_deleter::operator()(live_resampler_state* state) const {
  if (state == nullptr) return;
  if (state->soxr != nullptr) soxr_delete(state->soxr);
  delete state;
}

namespace {

float sample_at(const unsigned char* pcm, size_t i) {
  // The cast restores the sign: bytes 00 80 make 0x8000, which becomes -32768 and then -1.0.
  const int16_t value = static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
  return static_cast<float>(value) / 32768.0f;
}

// Runs the resampler over n input samples (none: the end of the audio) and appends its output.
bool run_soxr(soxr_t soxr, const float* in, size_t n, double ratio, std::vector<float>& out) {
  // The expected output plus some slack: 4800 samples from 48 kHz give 1600 + 256 = 1856. Too low
  // a guess only costs another round, as the loop goes on until the input is used up.
  const size_t room = static_cast<size_t>(static_cast<double>(n) * ratio) + 256;
  bool ending = in == nullptr;
  for (;;) {
    const size_t at = out.size();
    out.resize(at + room);
    size_t used = 0, made = 0;
    if (soxr_process(soxr, in, n, &used, out.data() + at, room, &made) != nullptr) {
      out.resize(at);
      return false;
    }
    out.resize(at + made);
    if (!ending) {
      in += used;
      n -= used;
      if (n == 0) return true;
    } else if (made < room) {
      return true;  // all that was held has come out
    }
  }
}

}  // namespace

bool open_live_resampler(live_resampler& resampler, double rate) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
  if (!(rate >= live_min_rate && rate <= live_max_rate)) return false;
  resampler.input_rate = rate;
  resampler.state.reset();
  if (rate == VELMORA_SAMPLE_RATE) return true;
  // Medium quality: the recogniser's filters stop at 6.8 kHz, and it keeps the delay short.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
  soxr_error_t error = nullptr;
  soxr_t soxr = soxr_create(rate, VELMORA_SAMPLE_RATE, 1, &error, &io, &quality, nullptr);
  if (soxr == nullptr || error != nullptr) return false;
  resampler.state.reset(new live_resampler_state);
  resampler.state->soxr = soxr;
  return true;
}

bool resample_live(live_resampler& resampler, const unsigned char* pcm, size_t n_bytes,
                   std::vector<float>& out) {
  const size_t n = n_bytes / 2;
  if (!resampler.state) {
    out.reserve(out.size() + n);
    for (size_t i = 0; i < n; ++i) out.push_back(sample_at(pcm, i));
    return true;
  }
  if (n == 0) return true;
  std::vector<float> in(n);
  for (size_t i = 0; i < n; ++i) in[i] = sample_at(pcm, i);
  return run_soxr(resampler.state->soxr, in.data(), n, VELMORA_SAMPLE_RATE / resampler.input_rate,
                  out);
}

bool flush_live_resampler(live_resampler& resampler, std::vector<float>& out) {
  if (!resampler.state) return true;
  return run_soxr(resampler.state->soxr, nullptr, 0, 1.0, out);
}
