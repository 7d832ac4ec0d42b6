// The engine's own decoding time for a WAV file, with the run record that the server builds for
// a "json" request without form fields: the reference of the server-overhead benchmark.
//   engine_time MODEL THREADS REPEAT FILE    prints the median seconds of REPEAT runs
// The model is loaded, and every decoder made, before the clock starts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/velmora.h"
#include "server/settings.h"
#include "tests/soak/audio_fixtures.h"
#include "tests/support/temp_files.h"

namespace {

// The fields that the inference handler writes, from the command-line defaults.
velmora_full_params server_run_params(const decode_settings& s) {
  velmora_full_params p = velmora_full_default_params(VELMORA_SAMPLING_GREEDY);
  p.sampling_strategy = s.beam_size > 1 ? VELMORA_SAMPLING_BEAM_SEARCH : VELMORA_SAMPLING_GREEDY;
  p.thread_count = s.threads;
  if (s.max_context >= 0) p.max_text_context = s.max_context;
  p.audio_offset_ms = s.offset_t;
  p.audio_duration_ms = s.duration;
  p.translate_to_english = s.translate;
  p.suppress_timestamps = s.no_timestamps;
  p.engine_print_realtime = false;
  p.engine_print_timestamps = !s.no_timestamps;
  p.token_timestamps = false;  // only verbose_json answers ask for them
  p.word_threshold = s.word_thold;
  p.max_segment_length = s.max_len == 0 ? 60 : s.max_len;
  p.split_segments_on_word = s.split_on_word;
  p.audio_context = s.audio_ctx;
  p.initial_prompt = s.prompt.c_str();
  p.language_code = s.language.c_str();
  p.initial_temperature = s.temperature;
  p.temperature_increment = s.temperature_inc;
  p.entropy_threshold = s.entropy_thold;
  p.logprob_threshold = s.logprob_thold;
  p.greedy_best_of = s.best_of;
  p.beam_width = s.beam_size;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: engine_time MODEL THREADS REPEAT FILE\n");
    return 2;
  }
  decode_settings settings;
  settings.threads = std::atoi(argv[2]);
  const int repeat = std::max(1, std::atoi(argv[3]));
  std::vector<int16_t> pcm;
  if (!mono_samples_of(read_file(argv[4]), pcm)) {
    std::fprintf(stderr, "engine_time: '%s' is not 16-bit mono WAV\n", argv[4]);
    return 1;
  }
  std::vector<float> samples(pcm.size());
  std::transform(pcm.begin(), pcm.end(), samples.begin(),
                 [](int16_t v) { return static_cast<float>(v) / 32768.0f; });
  velmora_context* ctx =
      velmora_init_from_file_with_params(argv[1], velmora_context_default_params());
  if (ctx == nullptr) return 1;
  const velmora_full_params params = server_run_params(settings);
  // Two seconds of speech and one of silence per thread, as the server benchmarks warm up:
  // every decoder of the pool is made before anything is timed.
  std::vector<float> warm;
  for (int t = 0; t < std::max(1, settings.threads); ++t) {
    warm.insert(warm.end(), samples.begin(),
                samples.begin() + std::min<size_t>(samples.size(), 2 * VELMORA_SAMPLE_RATE));
    warm.insert(warm.end(), VELMORA_SAMPLE_RATE, 0.0f);
  }
  velmora_full_parallel(ctx, params, warm.data(), static_cast<int>(warm.size()), 1);
  std::vector<double> times;
  for (int i = 0; i < repeat; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (velmora_full_parallel(ctx, params, samples.data(), static_cast<int>(samples.size()), 1) !=
        0) {
      velmora_free(ctx);
      return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    times.push_back(seconds);
  }
  velmora_free(ctx);
  std::sort(times.begin(), times.end());
  std::printf("%.4f\n", times[times.size() / 2]);
  return 0;
}
