// Transcribes WAV files (16 kHz mono 16-bit) with the neural recogniser's forward pass and
// greedy CTC, as the engine will: each file cut at its pauses by the engine's speech detection
// into windows, the windows decoded side by side on `threads` threads, each thread with a
// decoder of its own over the one shared model.
//   velmora-wav2vec2 -m model-folder [-t threads] [-w windows.tsv] file.wav...
// Prints one line per file in the transcript format of NIST's sclite, "words (utterance-id)",
// on standard output, and on standard error the model's loading time and a line
//   total: A s audio, W s wall, P s processor, R processor s per audio s
// for the decoding alone (after a warm-up window on every decoder). -w writes the windows as
// "path<TAB>first sample<TAB>end sample" lines, so that the reference decodes the same ones.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/recordings.h"
#include "engine/voice_activity.h"
#include "engine/wav2vec2/ctc_greedy.h"
#include "engine/wav2vec2/decoder.h"
#include "engine/wav2vec2/forward.h"

using namespace velmora::wav2vec2;

namespace {

struct window {
  size_t file = 0;
  velmora::sample_span span;
  std::vector<float> samples;
  std::vector<ctc_word> words;
};

std::string utterance_id(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  return name.substr(0, name.rfind('.'));
}

double processor_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder, windows_out;
  int threads = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-m") && i + 1 < argc) {
      folder = argv[++i];
    } else if (!std::strcmp(argv[i], "-t") && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "-w") && i + 1 < argc) {
      windows_out = argv[++i];
    } else {
      files.push_back(argv[i]);
    }
  }
  if (folder.empty() || files.empty()) {
    std::fprintf(stderr,
                 "usage: velmora-wav2vec2 -m model-folder [-t threads] [-w windows.tsv] "
                 "file.wav...\n");
    return 2;
  }

  const double load_start = wall_seconds();
  std::string error;
  const std::shared_ptr<const wav2vec2_model> model = load_wav2vec2_model(folder, &error);
  if (!model) {
    std::fprintf(stderr, "velmora-wav2vec2: %s: %s\n", folder.c_str(), error.c_str());
    return 1;
  }
  std::vector<std::unique_ptr<wav2vec2_decoder>> decoders;
  for (int t = 0; t < threads; ++t) {
    decoders.push_back(make_wav2vec2_decoder(model, 32, &error));
    if (!decoders.back()) {
      std::fprintf(stderr, "velmora-wav2vec2: %s\n", error.c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "model: %.2f s to load, %.0f MB of weights\n", wall_seconds() - load_start,
               model->weight_bytes / 1e6);

  std::vector<window> windows;
  double audio = 0;
  FILE* spans = windows_out.empty() ? nullptr : std::fopen(windows_out.c_str(), "w");
  for (size_t f = 0; f < files.size(); ++f) {
    std::vector<int16_t> pcm;
    if (!velmora::bench::read_pcm16(files[f], &pcm)) {
      std::fprintf(stderr, "velmora-wav2vec2: %s is not 16 kHz mono audio\n", files[f].c_str());
      return 1;
    }
    audio += pcm.size() / 16000.0;
    for (const velmora::sample_span& span : velmora::split_at_pauses(pcm.data(), pcm.size())) {
      window w;
      w.file = f;
      w.span = span;
      for (size_t i = span.begin; i < span.end; ++i) w.samples.push_back(pcm[i] / 32768.0f);
      if (output_frames(model->config, w.samples.size()) == 0) continue;
      if (spans) std::fprintf(spans, "%s\t%zu\t%zu\n", files[f].c_str(), span.begin, span.end);
      windows.push_back(std::move(w));
    }
  }
  if (spans) std::fclose(spans);

  // Every decoder runs one window first, so that the timed run finds its buffers and the
  // weights resident, as a server's decoders are after their first request.
  auto run = [&](wav2vec2_decoder* decoder, window* w) {
    std::vector<float> logits;
    int frames = 0;
    std::string reason;
    if (!compute_logits(decoder, w->samples.data(), w->samples.size(), &logits, &frames, &reason)) {
      std::fprintf(stderr, "velmora-wav2vec2: %s\n", reason.c_str());
      std::exit(1);
    }
    w->words = greedy_ctc_words(logits.data(), frames, model->config);
  };
  if (!windows.empty()) {
    std::vector<std::thread> warm;
    for (auto& d : decoders)
      warm.emplace_back([&, decoder = d.get()] {
        window first = windows.front();
        run(decoder, &first);
      });
    for (std::thread& t : warm) t.join();
  }

  const double processor_start = processor_seconds(), wall_start = wall_seconds();
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (auto& d : decoders)
    pool.emplace_back([&, decoder = d.get()] {
      for (size_t i; (i = next++) < windows.size();) run(decoder, &windows[i]);
    });
  for (std::thread& t : pool) t.join();
  const double processor = processor_seconds() - processor_start;
  const double wall = wall_seconds() - wall_start;

  for (size_t f = 0; f < files.size(); ++f) {
    std::string text;
    for (const window& w : windows)
      if (w.file == f)
        for (const ctc_word& word : w.words) text += (text.empty() ? "" : " ") + word.text;
    std::printf("%s (%s)\n", text.c_str(), utterance_id(files[f]).c_str());
  }
  std::fprintf(stderr,
               "total: %.2f s audio, %.3f s wall, %.3f s processor, %.4f processor s per audio "
               "s, %zu windows, %d threads\n",
               audio, wall, processor, processor / audio, windows.size(), threads);
  return 0;
}
