// Transcribes WAV files (16 kHz mono 16-bit) with the velmora engine. Prints one line per file
// in the transcript format of NIST's sclite, "words (utterance-id)", on standard output, and
// the time each run took on standard error:
//   velmora-transcribe [-m model] [-t threads] [-w warm-up runs] [-s] file.wav...
// -s also prints each segment with its times on standard error.
// The model is loaded, and the decoders of the pool made, before the first file is timed, so
// the times are decoding times (splitting, decoding and building the results).
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/velmora.h"

namespace {

bool read_samples(const char* path, std::vector<float>* samples) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path, SFM_READ, &info);
  if (f == nullptr) return false;
  if (info.channels != 1 || info.samplerate != VELMORA_SAMPLE_RATE) {
    sf_close(f);
    return false;
  }
  samples->resize(static_cast<size_t>(info.frames));
  sf_count_t got = sf_readf_float(f, samples->data(), info.frames);
  samples->resize(static_cast<size_t>(got));
  sf_close(f);
  return true;
}

std::string utterance_id(const char* path) {
  std::string name = path;
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name = name.substr(0, dot);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  std::string model = "models/quav-base.en.bin";
  int threads = 1;
  int warm_up = 1;
  bool show_segments = false;
  int first = 1;
  for (; first < argc && argv[first][0] == '-'; first += 2) {
    if (std::strcmp(argv[first], "-s") == 0) {
      show_segments = true;
      --first;
      continue;
    }
    if (first + 1 >= argc) break;
    if (std::strcmp(argv[first], "-m") == 0)
      model = argv[first + 1];
    else if (std::strcmp(argv[first], "-t") == 0)
      threads = std::atoi(argv[first + 1]);
    else if (std::strcmp(argv[first], "-w") == 0)
      warm_up = std::atoi(argv[first + 1]);
    else
      break;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: %s [-m model] [-t threads] [-w warm-up runs] [-s] file.wav...\n",
                 argv[0]);
    return 2;
  }
  velmora_context_params context_params = velmora_context_default_params();
  context_params.n_decoders = threads;
  velmora_context* ctx = velmora_init_from_file_with_params(model.c_str(), context_params);
  if (ctx == nullptr) return 1;
  velmora_full_params p = velmora_full_default_params(VELMORA_SAMPLING_GREEDY);
  p.thread_count = threads;

  // Warm-up: the first two seconds of the first file once per thread, a second of silence
  // apart, so that every decoder of the pool has run before anything is timed.
  std::vector<float> samples;
  if (warm_up > 0 && read_samples(argv[first], &samples)) {
    samples.resize(std::min<size_t>(samples.size(), 2 * VELMORA_SAMPLE_RATE));
    std::vector<float> copies;
    for (int t = 0; t < std::max(1, threads); ++t) {
      copies.insert(copies.end(), samples.begin(), samples.end());
      copies.insert(copies.end(), VELMORA_SAMPLE_RATE, 0.0f);
    }
    for (int i = 0; i < warm_up; ++i) {
      velmora_full_parallel(ctx, p, copies.data(), static_cast<int>(copies.size()), 1);
    }
  }
  double total_audio = 0, total_decode = 0;
  for (int i = first; i < argc; ++i) {
    if (!read_samples(argv[i], &samples)) {
      std::fprintf(stderr, "cannot read '%s' as 16 kHz mono audio\n", argv[i]);
      velmora_free(ctx);
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    int rc = velmora_full_parallel(ctx, p, samples.data(), static_cast<int>(samples.size()), 1);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
      velmora_free(ctx);
      return 1;
    }
    std::string text;
    for (int s = 0; s < velmora_full_n_segments(ctx); ++s) {
      text += velmora_full_get_segment_text(ctx, s);
      if (show_segments) {
        std::fprintf(stderr, "[%lld %lld]%s\n",
                     static_cast<long long>(velmora_full_get_segment_t0(ctx, s)),
                     static_cast<long long>(velmora_full_get_segment_t1(ctx, s)),
                     velmora_full_get_segment_text(ctx, s));
      }
    }
    const double audio = static_cast<double>(samples.size()) / VELMORA_SAMPLE_RATE;
    std::printf("%s (%s)\n", text.empty() ? "" : text.c_str() + 1, utterance_id(argv[i]).c_str());
    std::fprintf(stderr, "%s: %.2f s audio, %.3f s decoding, %d segments\n", argv[i], audio,
                 seconds, velmora_full_n_segments(ctx));
    total_audio += audio;
    total_decode += seconds;
  }
  std::fprintf(stderr, "total: %.2f s audio, %.3f s decoding, realtime factor %.4f\n", total_audio,
               total_decode, total_decode / total_audio);
  velmora_free(ctx);
  return 0;
}
