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

#include "audio/wav_reader.h"
#include "engine/velmora.h"
#include "server/records/settings.h"
#include "server/service/run_params.h"
#include "server/startup/context_params.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: engine_time MODEL THREADS REPEAT FILE\n");
    return 2;
  }
  decode_settings settings;
  settings.threads = std::atoi(argv[2]);
  const int repeat = std::max(1, std::atoi(argv[3]));
  // Read as the server reads an upload, so both time the same samples.
  std::vector<float> samples;
  std::vector<std::vector<float>> unused_channels;
  if (!read_wav(argv[4], samples, unused_channels, false, false)) {
    std::fprintf(stderr, "engine_time: '%s' is not 16 kHz 16-bit WAV\n", argv[4]);
    return 1;
  }
  velmora_context_params context_params{};
  build_context_params(settings, context_params);  // the decoders a run uses, as the server
  velmora_context* ctx = velmora_init_from_file_with_params(argv[1], context_params);
  if (ctx == nullptr) return 1;
  segment_print_context printer;
  const velmora_full_params params = build_run_params(settings, printer);
  // Two seconds of speech and one of silence per thread, as the server benchmarks warm up:
  // every decoder of the pool has run before anything is timed.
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
