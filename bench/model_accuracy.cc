// Word error rate of whole models side by side, through velmora.h as any caller decodes: each
// model (a manifest or a model folder) transcribes every recording of a list with its default
// run (greedy, the engine's splitting at pauses), and the clean recordings of the sets that -T
// names are timed on one decoder thread:
//   velmora-model-accuracy [-j jobs] [-r repeats] [-T sets] [-n sets] -m name=path... list
// The list is bench/robustness-set's: set, perturbation, WAV path (16 kHz mono) and reference
// words, tab-separated. -j decodes that many recordings at once, each job with contexts of its
// own; -r times each model that many rounds, the models taking turns at every recording; -n
// names sets left out of the pooled rows ("all"). Prints one table: per set and perturbation,
// the word error rate in % with the errors in brackets, then processor seconds per audio second
// of the timed sets.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/recordings.h"
#include "engine/velmora.h"

using namespace velmora::bench;

namespace {

struct model {
  std::string name;
  std::string path;
  std::vector<velmora_context*> contexts;  // one per job
};

struct recording {
  std::string set;
  std::string perturbation;
  std::string path;
  std::vector<std::string> reference;
  std::vector<float> samples;
};

// Lower-case words of letters and apostrophes, as the references are written.
std::vector<std::string> spoken_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char ch : text + " ") {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '\'') {
      word += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// The transcript of one default run on one decoder thread; false when the run failed.
bool transcribe(velmora_context* ctx, const std::vector<float>& samples, std::string* text) {
  velmora_full_params p = velmora_full_default_params(VELMORA_SAMPLING_GREEDY);
  p.thread_count = 1;
  if (velmora_full_parallel(ctx, p, samples.data(), static_cast<int>(samples.size()), 1) != 0) {
    return false;
  }
  text->clear();
  for (int i = 0; i < velmora_full_n_segments(ctx); ++i) {
    *text += velmora_full_get_segment_text(ctx, i);
  }
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: velmora-model-accuracy [-j jobs] [-r repeats] [-T sets] [-n sets] "
               "-m name=path... list\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 1, repeats = 1;
  std::vector<std::string> timed = {"clips"}, unpooled;
  std::vector<model> models;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.size() != 2 || arg[0] != '-' || i + 1 >= argc) break;
    const std::string value = argv[++i];
    if (arg == "-j") {
      jobs = std::max(1, std::atoi(value.c_str()));
    } else if (arg == "-r") {
      repeats = std::max(0, std::atoi(value.c_str()));
    } else if (arg == "-T") {
      timed = split(value, ',');
    } else if (arg == "-n") {
      unpooled = split(value, ',');
    } else if (arg == "-m" && value.find('=') != std::string::npos) {
      models.push_back({value.substr(0, value.find('=')), value.substr(value.find('=') + 1), {}});
    } else {
      return usage();
    }
  }
  if (i + 1 != argc || models.empty()) return usage();

  std::vector<recording> recordings;
  std::ifstream list(argv[i]);
  for (std::string line; std::getline(list, line);) {
    const std::vector<std::string> f = split(line, '\t');
    if (f.size() != 4) continue;
    recording r{f[0], f[1], f[2], spoken_words(f[3]), {}};
    if (!read_float_samples(r.path, &r.samples)) {
      std::fprintf(stderr, "velmora-model-accuracy: cannot read '%s' as 16 kHz mono\n",
                   r.path.c_str());
      return 1;
    }
    recordings.push_back(std::move(r));
  }
  if (recordings.empty()) {
    std::fprintf(stderr, "velmora-model-accuracy: no recordings in '%s'\n", argv[i]);
    return 1;
  }
  for (model& m : models) {
    for (int j = 0; j < jobs; ++j) {
      velmora_context* ctx =
          velmora_init_from_file_with_params(m.path.c_str(), velmora_context_default_params());
      if (ctx == nullptr) return 1;  // the engine's line says why
      m.contexts.push_back(ctx);
    }
  }

  // Every model on every recording, jobs at a time.
  std::vector<std::vector<std::string>> texts(models.size(),
                                              std::vector<std::string>(recordings.size()));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&](int job) {
    for (size_t k; (k = next.fetch_add(1)) < recordings.size();) {
      for (size_t m = 0; m < models.size(); ++m) {
        if (!transcribe(models[m].contexts[job], recordings[k].samples, &texts[m][k])) {
          failed = true;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int j = 0; j < jobs; ++j) threads.emplace_back(work, j);
  for (std::thread& t : threads) t.join();
  if (failed) {
    std::fprintf(stderr, "velmora-model-accuracy: a run failed\n");
    return 1;
  }

  // Rows in the order the list first names them, then every perturbation pooled over the
  // sets, then everything.
  word_table table = pool_word_errors(recordings, models.size(), unpooled, [&](size_t m, size_t k) {
    return spoken_words(texts[m][k]);
  });
  const std::vector<row_key>& rows = table.rows;
  std::map<row_key, std::vector<tally>>& tallies = table.tallies;

  std::printf("%-8s %-12s %6s", "set", "perturbed", "words");
  for (const model& m : models) std::printf("  %-14s", m.name.c_str());
  std::printf("\n");
  for (const auto& row : rows) {
    const std::vector<tally>& t = tallies[row];
    std::printf("%-8s %-12s %6zu", row.first.c_str(), row.second.c_str(), t[0].words);
    for (const tally& x : t) std::printf("  %-14s", rate(x).c_str());
    std::printf("\n");
  }

  // Decoding time of the clean recordings of each timed set, one decoder thread, the models
  // taking turns at every recording so that the machine's load falls on all alike.
  for (const std::string& set : timed) {
    if (repeats == 0) break;
    std::vector<double> seconds(models.size(), 0);
    double audio = 0;
    for (int round = 0; round < repeats; ++round) {
      for (const recording& r : recordings) {
        if (r.set != set || r.perturbation != "clean") continue;
        if (round == 0) audio += static_cast<double>(r.samples.size()) / VELMORA_SAMPLE_RATE;
        for (size_t m = 0; m < models.size(); ++m) {
          std::string text;
          const double start = thread_seconds();
          if (!transcribe(models[m].contexts[0], r.samples, &text)) return 1;
          seconds[m] += thread_seconds() - start;
        }
      }
    }
    if (audio == 0) continue;
    std::printf("%-8s %-12s %6.1f", set.c_str(), "time", audio);
    for (size_t m = 0; m < models.size(); ++m) {
      char text[32];
      std::snprintf(text, sizeof text, "%.4f", seconds[m] / repeats / audio);
      std::printf("  %-14s", text);
    }
    std::printf("\n");
  }
  for (model& m : models) {
    for (velmora_context* ctx : m.contexts) velmora_free(ctx);
  }
  return 0;
}
