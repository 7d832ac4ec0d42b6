// velmora-model-check: loads a model file and decodes a second of sound with it, in a process
// of its own. A model file can name resources of the right kind that are damaged inside, and
// the recogniser meets some of those by crashing or ending its process; the server runs this
// program on every model before it loads the model itself (server/model_proof.h), so that the
// process that ends is this one.
//
//   velmora-model-check [--no-gpu] [--flash-attn] [--dtw-timestamps] [--dtw-heads-preset N]
//                       [--debug] [--] MODEL
//
// The options set the context parameters as the server's command line does. --debug lets the
// recogniser's log of the decoding through to standard error. Exit status: 0 when the model
// loaded and the decoding succeeded; 1 when the engine refused the model or the decoding (its
// line on standard error says why), or when the recogniser ended the process itself (then
// without a line); 2 for wrong arguments. Any other end (a signal, another status, no end at
// all) comes from the recogniser too, and also means the model is unusable.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/velmora.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: velmora-model-check [--no-gpu] [--flash-attn] [--dtw-timestamps] "
               "[--dtw-heads-preset N] [--debug] [--] MODEL\n");
  return 2;
}

// A second of a steady voiced sound: harmonics of 125 Hz shaped like a vowel. The engine
// takes it whole as one utterance, so the recogniser computes features, scores them on every
// part of the acoustic model and searches the language model, as for speech.
std::vector<float> second_of_sound() {
  std::vector<float> samples(VELMORA_SAMPLE_RATE);
  const double kPi = 3.14159265358979323846;
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / VELMORA_SAMPLE_RATE;
    double v = 0;
    for (int h = 1; h <= 24; ++h) {
      const double f = 125.0 * h;
      // Formant-like peaks near 700 and 1200 Hz over a falling slope.
      const double gain = 1.0 / h + 0.8 * std::exp(-std::pow((f - 700) / 150, 2)) +
                          0.5 * std::exp(-std::pow((f - 1200) / 200, 2));
      v += gain * std::sin(2 * kPi * f * t);
    }
    samples[i] = static_cast<float>(0.08 * v);
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  velmora_context_params params = velmora_context_default_params();
  bool debug = false;
  std::string model;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-gpu") {
      params.gpu = false;
    } else if (arg == "--flash-attn") {
      params.flash_attention = true;
    } else if (arg == "--dtw-timestamps") {
      params.dtw_timestamps = true;
    } else if (arg == "--dtw-heads-preset" && i + 1 < argc) {
      char* end = nullptr;
      const long preset = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0') return usage();
      params.dtw_heads_preset = static_cast<int32_t>(preset);
    } else if (arg == "--debug") {
      debug = true;
    } else if (arg == "--" && model.empty() && i + 2 == argc) {
      model = argv[++i];
    } else if (model.empty() && !arg.empty() && arg[0] != '-') {
      model = arg;
    } else {
      return usage();
    }
  }
  if (model.empty()) return usage();

  velmora_context* ctx = velmora_init_from_file_with_params(model.c_str(), params);
  if (ctx == nullptr) return 1;
  velmora_full_params run = velmora_full_default_params(VELMORA_SAMPLING_GREEDY);
  run.thread_count = 1;
  run.engine_debug_mode = debug;
  const std::vector<float> samples = second_of_sound();
  const int status =
      velmora_full_parallel(ctx, run, samples.data(), static_cast<int>(samples.size()), 1);
  if (debug) {
    std::fprintf(stderr, "velmora-model-check: %d segments:", velmora_full_n_segments(ctx));
    for (int i = 0; i < velmora_full_n_segments(ctx); ++i) {
      std::fprintf(stderr, "%s", velmora_full_get_segment_text(ctx, i));
    }
    std::fprintf(stderr, "\n");
  }
  velmora_free(ctx);
  return status == 0 ? 0 : 1;
}
