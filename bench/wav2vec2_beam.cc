// Greedy CTC decoding against the prefix beam search with a word 3-gram, on the same logits:
// words wrong per set and the decoding time of each, forward pass included.
//   velmora-wav2vec2-beam -m model-folder -l word-model [-j jobs] [-r repeats] [-n sets]
//                         [-o hypotheses] [-s] [-c name:key=value,...]... list
// The list has one recording a line, as bench/robustness-set writes it: set, perturbation,
// WAV path (16 kHz mono 16-bit) and reference words, separated by tabs. Every recording is cut
// at its pauses by the engine's speech detection into windows, and each window's forward pass
// runs once; then every configuration decodes the same logits: "greedy" (always the first
// column) and each -c, as comma-separated key=value over the beam search's defaults: width,
// alpha (the word model's weight), beta (the word bonus), unknown (ln P of a word the model
// lacks), cutoff (how far below a frame's best token a next letter is still tried). -j runs
// that many windows side by side, each thread with a decoder of its own; -r times each search
// that many times (it is short beside the forward pass; the forward pass runs once). -n names
// sets left out of the pooled rows, such as the join, which is the clips again. -o writes
// every transcript to a file. -s prints one line per configuration instead, its words wrong
// per set (all perturbations together) and its decoding time: the form for a tuning grid.
//
// Times are processor seconds of the thread that did the work per second of audio: the
// forward pass, each configuration's search, and their sum, the decoding time, with its ratio
// to greedy decoding's.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/recordings.h"
#include "engine/voice_activity.h"
#include "engine/wav2vec2/ctc_beam_search.h"
#include "engine/wav2vec2/ctc_greedy.h"
#include "engine/wav2vec2/decoder.h"
#include "engine/wav2vec2/forward.h"
#include "engine/wav2vec2/word_lm.h"

using namespace velmora::wav2vec2;
using namespace velmora::bench;

namespace {

struct configuration {
  std::string name;
  bool greedy = false;
  beam_search_settings settings;
};

struct window {
  size_t recording = 0;
  std::vector<float> logits;
  int frames = 0;
  double forward_seconds = 0;
  std::vector<double> search_seconds;           // per configuration
  std::vector<std::vector<std::string>> words;  // per configuration
};

struct recording {
  std::string set, perturbation, path;
  std::vector<std::string> reference;
  double seconds = 0;
};

bool parse_configuration(const std::string& text, configuration* c) {
  const size_t colon = text.find(':');
  c->name = text.substr(0, colon);
  if (c->name.empty() || c->name == "greedy") return false;
  if (colon == std::string::npos) return true;
  for (const std::string& item : split(text.substr(colon + 1), ',')) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0') return false;
    beam_search_settings& s = c->settings;
    if (key == "width") {
      s.beam_width = static_cast<int>(number);
    } else if (key == "alpha") {
      s.lm_weight = static_cast<float>(number);
    } else if (key == "beta") {
      s.word_bonus = static_cast<float>(number);
    } else if (key == "unknown") {
      s.unknown_word_log_prob = static_cast<float>(number);
    } else if (key == "cutoff") {
      s.token_cutoff = static_cast<float>(number);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder, lm_path, hypotheses_path;
  std::vector<std::string> unpooled;
  int jobs = 1, repeats = 1;
  bool summary = false;
  std::vector<configuration> configurations(1);
  configurations[0].name = "greedy";
  configurations[0].greedy = true;
  int first = 1;
  for (; first + 1 < argc && argv[first][0] == '-'; first += 2) {
    const std::string flag = argv[first], value = argv[first + 1];
    if (flag == "-s") {
      summary = true;
      --first;  // takes no value
    } else if (flag == "-m") {
      folder = value;
    } else if (flag == "-l") {
      lm_path = value;
    } else if (flag == "-j") {
      jobs = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "-r") {
      repeats = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "-n") {
      unpooled = split(value, ',');
    } else if (flag == "-o") {
      hypotheses_path = value;
    } else if (flag == "-c") {
      configuration c;
      if (!parse_configuration(value, &c)) {
        std::fprintf(stderr, "velmora-wav2vec2-beam: bad configuration '%s'\n", value.c_str());
        return 2;
      }
      configurations.push_back(c);
    } else {
      break;
    }
  }
  if (folder.empty() || lm_path.empty() || first + 1 != argc) {
    std::fprintf(stderr,
                 "usage: velmora-wav2vec2-beam -m model-folder -l word-model [-j jobs] "
                 "[-r repeats] [-n sets] [-o hypotheses] [-s] [-c name:key=value,...]... list\n");
    return 2;
  }

  std::string error;
  const std::shared_ptr<const wav2vec2_model> model = load_wav2vec2_model(folder, &error);
  if (!model) {
    std::fprintf(stderr, "velmora-wav2vec2-beam: %s: %s\n", folder.c_str(), error.c_str());
    return 1;
  }
  const double lm_start = thread_seconds();
  const std::shared_ptr<const word_lm> lm = load_word_lm(lm_path, &error);
  if (!lm) {
    std::fprintf(stderr, "velmora-wav2vec2-beam: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "word model: %zu words, %.2f processor s to load\n", word_lm_size(*lm),
               thread_seconds() - lm_start);

  std::vector<recording> recordings;
  std::vector<window> windows;
  std::vector<std::vector<float>> samples;  // per window, until its forward pass
  std::ifstream list(argv[first]);
  for (std::string line; std::getline(list, line);) {
    const std::vector<std::string> fields = split(line, '\t');
    if (fields.size() != 4) continue;
    recording r{fields[0], fields[1], fields[2], words_of(fields[3]), 0};
    std::vector<int16_t> pcm;
    if (!read_pcm16(r.path, &pcm)) {
      std::fprintf(stderr, "velmora-wav2vec2-beam: cannot read '%s' as 16 kHz mono\n",
                   r.path.c_str());
      return 1;
    }
    r.seconds = pcm.size() / 16000.0;
    for (const velmora::sample_span& span : velmora::split_at_pauses(pcm.data(), pcm.size())) {
      std::vector<float> s;
      for (size_t i = span.begin; i < span.end; ++i) s.push_back(pcm[i] / 32768.0f);
      if (output_frames(model->config, s.size()) == 0) continue;
      window w;
      w.recording = recordings.size();
      windows.push_back(std::move(w));
      samples.push_back(std::move(s));
    }
    recordings.push_back(std::move(r));
  }
  if (recordings.empty()) {
    std::fprintf(stderr, "velmora-wav2vec2-beam: no recordings in '%s'\n", argv[first]);
    return 1;
  }

  // Each job: a decoder of its own, a warm-up window untimed, then windows as they come.
  const size_t n_configs = configurations.size();
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto job = [&] {
    std::string why;
    auto decoder = make_wav2vec2_decoder(model, 32, &why);
    std::vector<float> logits;
    int frames = 0;
    if (!decoder || !compute_logits(decoder.get(), samples[0].data(), samples[0].size(), &logits,
                                    &frames, &why)) {
      std::fprintf(stderr, "velmora-wav2vec2-beam: %s\n", why.c_str());
      failed = true;
      return;
    }
    for (size_t i; !failed && (i = next++) < windows.size();) {
      window& w = windows[i];
      double start = thread_seconds();
      if (!compute_logits(decoder.get(), samples[i].data(), samples[i].size(), &w.logits, &w.frames,
                          &why)) {
        std::fprintf(stderr, "velmora-wav2vec2-beam: %s\n", why.c_str());
        failed = true;
        return;
      }
      w.forward_seconds = thread_seconds() - start;
      w.search_seconds.assign(n_configs, 0);
      w.words.resize(n_configs);
      for (int round = 0; round < repeats; ++round) {
        for (size_t c = 0; c < n_configs; ++c) {
          start = thread_seconds();
          const std::vector<ctc_word> words =
              configurations[c].greedy
                  ? greedy_ctc_words(w.logits.data(), w.frames, model->config)
                  : beam_search_ctc_words(w.logits.data(), w.frames, model->config, lm.get(),
                                          configurations[c].settings);
          w.search_seconds[c] += (thread_seconds() - start) / repeats;
          if (round == 0)
            for (const ctc_word& word : words) w.words[c].push_back(word.text);
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int j = 1; j < jobs; ++j) threads.emplace_back(job);
  job();
  for (std::thread& t : threads) t.join();
  if (failed) return 1;

  // hypotheses[config][recording]: its windows' words in order.
  std::vector<std::vector<std::vector<std::string>>> hypotheses(
      n_configs, std::vector<std::vector<std::string>>(recordings.size()));
  for (const window& w : windows)
    for (size_t c = 0; c < n_configs; ++c)
      for (const std::string& word : w.words[c]) hypotheses[c][w.recording].push_back(word);
  if (!hypotheses_path.empty() &&
      !write_hypotheses(hypotheses_path, configurations, recordings, hypotheses)) {
    std::fprintf(stderr, "velmora-wav2vec2-beam: cannot write '%s'\n", hypotheses_path.c_str());
    return 1;
  }

  // Rows in the order the list first names them, then every perturbation pooled over the
  // sets, then everything.
  word_table table = pool_word_errors(recordings, n_configs, unpooled,
                                      [&](size_t c, size_t k) { return hypotheses[c][k]; });
  const std::vector<row_key>& rows = table.rows;
  std::map<row_key, std::vector<tally>>& tallies = table.tallies;

  // Times over every window.
  double audio = 0, forward = 0;
  std::vector<double> search(n_configs, 0);
  for (const recording& r : recordings) audio += r.seconds;
  for (const window& w : windows) {
    forward += w.forward_seconds;
    for (size_t c = 0; c < n_configs; ++c) search[c] += w.search_seconds[c];
  }

  if (summary) {
    std::vector<std::string> sets;
    std::map<std::string, std::vector<tally>> by_set;
    for (size_t k = 0; k < recordings.size(); ++k) {
      const recording& r = recordings[k];
      if (std::find(sets.begin(), sets.end(), r.set) == sets.end()) sets.push_back(r.set);
      std::vector<tally>& t = by_set[r.set];
      t.resize(n_configs);
      for (size_t c = 0; c < n_configs; ++c) {
        t[c].errors += word_errors(r.reference, hypotheses[c][k]);
        t[c].words += r.reference.size();
      }
    }
    std::printf("words wrong per set, all perturbations; decoding time / greedy's\n%-24s", "");
    for (const std::string& set : sets) std::printf(" %7s", set.c_str());
    std::printf(" %7s %9s\n", "all", "time");
    std::printf("%-24s", "(words)");
    for (const std::string& set : sets) std::printf(" %7zu", by_set[set][0].words);
    std::printf(" %7zu\n", tallies[{"all", "all"}][0].words);
    for (size_t c = 0; c < n_configs; ++c) {
      std::printf("%-24s", configurations[c].name.c_str());
      for (const std::string& set : sets) std::printf(" %7zu", by_set[set][c].errors);
      std::printf(" %7zu %8.3fx\n", tallies[{"all", "all"}][c].errors,
                  (forward + search[c]) / (forward + search[0]));
    }
    return 0;
  }

  const int column = 15;
  std::printf("%-8s %-10s %6s", "set", "perturbed", "words");
  for (const configuration& c : configurations) std::printf("  %-*s", column, c.name.c_str());
  std::printf("\n");
  for (const auto& row : rows) {
    const std::vector<tally>& t = tallies[row];
    std::printf("%-8s %-10s %6zu", row.first.c_str(), row.second.c_str(), t[0].words);
    for (size_t c = 0; c < n_configs; ++c) {
      std::string text = rate(t[c]);
      if (c > 0 && t[0].errors > 0) {
        char change[32];
        std::snprintf(change, sizeof change, " %+.0f%%",
                      100.0 * (static_cast<double>(t[c].errors) / t[0].errors - 1));
        text += change;
      }
      std::printf("  %-*s", column, text.c_str());
    }
    std::printf("\n");
  }

  auto time_row = [&](const char* what, auto value) {
    std::printf("%-26s", what);
    for (size_t c = 0; c < n_configs; ++c) std::printf("  %-*s", column, value(c).c_str());
    std::printf("\n");
  };
  auto number = [](double v, const char* format) {
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return std::string(text);
  };
  std::printf("\nprocessor s per audio s over %.1f s of audio, %zu windows, %d job(s)\n", audio,
              windows.size(), jobs);
  time_row("forward pass", [&](size_t) { return number(forward / audio, "%.4f"); });
  time_row("search", [&](size_t c) { return number(search[c] / audio, "%.5f"); });
  time_row("decoding (both)",
           [&](size_t c) { return number((forward + search[c]) / audio, "%.4f"); });
  time_row("decoding / greedy's", [&](size_t c) {
    return number((forward + search[c]) / (forward + search[0]), "%.3fx");
  });
  return 0;
}
