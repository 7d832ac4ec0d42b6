// Word error rate of the engine under several recogniser configurations side by side, on a list
// of recordings with their reference transcripts (bench/robustness-set makes one), and the
// decoding time of each configuration on the same audio:
//   velmora-accuracy [-m model] [-j jobs] [-r repeats] [-T sets] [-n sets] [-o hypotheses]
//                    [-c name:settings]... list
// The list has one recording a line: set, perturbation, WAV path (16 kHz mono) and reference
// words, separated by tabs. -c names a configuration and what it changes from the engine's own,
// as comma-separated key=value: flat=yes|no, flat_beam=1e-80, best_path=yes|no,
// best_path_weight=9.5, padding=25 (segment padding in 10 ms frames), and the recogniser's
// flat_weight (-fwdflatlw), flat_word_beam (-fwdflatwbeam), flat_window (-fwdflatsfwin),
// flat_end_width (-fwdflatefwid), silence_probability (-silprob), filler_probability
// (-fillprob), phone_penalty (-pip), unigram_weight (-uw), lattice_beam (-lpbeam),
// lattice_only_beam (-lponlybeam), word_penalty (-wip) and weight (-lw). Without -c the engine's
// own configuration alone is measured. -j decodes on that many threads, each with decoders of
// its own. -r times every configuration that many times over the clean recordings
// of each set that -T names (comma-separated; default: clips) on one thread, the
// configurations taking turns, and reports processor seconds per audio second, with the
// difference from the first configuration. -n names sets left out of the pooled rows
// ("all"), such as one made of another's recordings. -o writes every transcript to a file.
//
// Every recording is decoded as velmora_full_parallel decodes a buffer, on decoders made with
// each configuration: 16-bit samples, split at pauses, each piece decoded as an utterance. The
// words are compared with the reference by their edit distance (on the clips and the join
// that gives the counts of NIST's sclite, which bench/engine uses).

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
#include <utility>
#include <vector>

#include "bench/recordings.h"
#include "engine/engine_context.h"
#include "engine/pcm16.h"
#include "engine/pocketsphinx/decoder.h"
#include "engine/pocketsphinx/model.h"
#include "engine/pocketsphinx/samples.h"
#include "engine/pocketsphinx/word_ids.h"
#include "engine/voice_activity.h"

using namespace velmora::bench;

namespace {

struct configuration {
  std::string name;
  velmora::pocketsphinx::decoder_setup setup;
  velmora::pause_rules pauses;
};

struct recording {
  std::string set;
  std::string perturbation;
  std::string path;
  std::vector<std::string> reference;
  std::vector<int16_t> pcm;     // as the recogniser reads it
  std::vector<int16_t> levels;  // as the engine's segmenter measures it
  double seconds = 0;
};

bool yes_no(const std::string& value, bool* out) {
  if (value != "yes" && value != "no") return false;
  *out = value == "yes";
  return true;
}

// "name:key=value,key=value" over the engine's own configuration.
bool parse_configuration(const std::string& spec, configuration* c) {
  const size_t colon = spec.find(':');
  c->name = spec.substr(0, colon);
  if (c->name.empty()) return false;
  if (colon == std::string::npos) return true;
  for (const std::string& item : split(spec.substr(colon + 1), ',')) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    velmora::pocketsphinx::search_passes& p = c->setup.passes;
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    const bool numeric = !value.empty() && *end == '\0';
    using passes = velmora::pocketsphinx::search_passes;
    const std::pair<const char*, double passes::*> reals[] = {
        {"flat_beam", &passes::flat_beam},
        {"best_path_weight", &passes::best_path_weight},
        {"flat_weight", &passes::flat_weight},
        {"flat_word_beam", &passes::flat_word_beam},
        {"silence_probability", &passes::silence_probability},
        {"filler_probability", &passes::filler_probability},
        {"phone_penalty", &passes::phone_penalty},
        {"unigram_weight", &passes::unigram_weight},
        {"lattice_beam", &passes::lattice_beam},
        {"lattice_only_beam", &passes::lattice_only_beam},
        {"word_penalty", &passes::word_penalty},
        {"weight", &passes::weight},
        {"flat_window", &passes::flat_window},
        {"flat_end_width", &passes::flat_end_width}};
    bool known = false;
    for (const auto& [name, field] : reals) {
      if (key == name && numeric) {
        // Counts of frames are whole: the recogniser takes them as integers.
        const bool count = field == &passes::flat_window || field == &passes::flat_end_width;
        p.*field = count ? static_cast<int>(number) : number;
        known = true;
      }
    }
    if (known) {
      continue;
    } else if (key == "flat") {
      if (!yes_no(value, &p.flat)) return false;
    } else if (key == "best_path") {
      if (!yes_no(value, &p.best_path)) return false;
    } else if (key == "padding" && numeric) {
      c->pauses.padding = static_cast<int>(number);
    } else {
      return false;
    }
  }
  return true;
}

bool read_pcm(const std::string& path, std::vector<int16_t>* pcm, std::vector<int16_t>* levels,
              double* seconds) {
  // Read as floats and turned into samples as the engine turns a caller's buffer.
  std::vector<float> samples;
  if (!read_float_samples(path, &samples)) return false;
  *pcm = velmora::pocketsphinx::to_pcm16(samples.data(), samples.size());
  *levels = velmora::sixteen_bit_samples(samples.data(), samples.size());
  *seconds = static_cast<double>(samples.size()) / VELMORA_SAMPLE_RATE;
  return true;
}

// The words of a recording as velmora_full_parallel would give them; false when the
// recogniser fails.
bool transcribe(velmora::pocketsphinx::decoder* d, const configuration& c, const recording& r,
                std::vector<std::string>* words) {
  words->clear();
  std::vector<velmora::pocketsphinx::recognised_word> recognised;
  for (const velmora::sample_span& span :
       velmora::split_at_pauses(r.levels.data(), r.levels.size(), c.pauses)) {
    if (!velmora::pocketsphinx::decode_utterance(
            d, r.pcm.data() + span.begin, span.end - span.begin,
            velmora::pocketsphinx::search_width{}, nullptr, &recognised)) {
      return false;
    }
    for (const velmora::pocketsphinx::recognised_word& w : recognised) {
      if (!velmora::pocketsphinx::is_special_word(w.word))
        words->push_back(velmora::pocketsphinx::base_word(w.word));
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string model = "models/quav-base.en.bin", timed_set = "clips", hypotheses_path;
  std::vector<std::string> unpooled;
  int jobs = 1, repeats = 0;
  std::vector<configuration> configurations;
  int first = 1;
  for (; first + 1 < argc && argv[first][0] == '-'; first += 2) {
    const std::string flag = argv[first], value = argv[first + 1];
    if (flag == "-m") {
      model = value;
    } else if (flag == "-j") {
      jobs = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "-r") {
      repeats = std::max(0, std::atoi(value.c_str()));
    } else if (flag == "-T") {
      timed_set = value;
    } else if (flag == "-n") {
      unpooled = split(value, ',');
    } else if (flag == "-o") {
      hypotheses_path = value;
    } else if (flag == "-c") {
      configuration c;
      if (!parse_configuration(value, &c)) {
        std::fprintf(stderr, "velmora-accuracy: bad configuration '%s'\n", value.c_str());
        return 2;
      }
      configurations.push_back(c);
    } else {
      break;
    }
  }
  if (first + 1 != argc) {
    std::fprintf(stderr,
                 "usage: %s [-m model] [-j jobs] [-r repeats] [-T sets] [-n sets] "
                 "[-o hypotheses] [-c name:key=value,...]... list\n",
                 argv[0]);
    return 2;
  }
  if (configurations.empty()) configurations.push_back({"engine", {}, {}});

  std::vector<recording> recordings;
  std::ifstream list(argv[first]);
  for (std::string line; std::getline(list, line);) {
    const std::vector<std::string> fields = split(line, '\t');
    if (fields.size() != 4) continue;
    recording r{fields[0], fields[1], fields[2], words_of(fields[3]), {}, {}, 0};
    if (!read_pcm(r.path, &r.pcm, &r.levels, &r.seconds)) {
      std::fprintf(stderr, "velmora-accuracy: cannot read '%s' as 16 kHz mono\n", r.path.c_str());
      return 1;
    }
    recordings.push_back(std::move(r));
  }
  if (recordings.empty()) {
    std::fprintf(stderr, "velmora-accuracy: no recordings in '%s'\n", argv[first]);
    return 1;
  }

  std::string error;
  velmora_context_params context_params = velmora_context_default_params();
  context_params.n_decoders = 1;
  std::unique_ptr<velmora::engine_context> ctx(
      velmora::load_engine_context(model, context_params, &error));
  if (!ctx) {
    std::fprintf(stderr, "velmora-accuracy: %s\n", error.c_str());
    return 1;
  }
  // The resources with the dictionary cut, as the engine's decoders load them.
  const velmora::pocketsphinx::model_files& manifest =
      velmora::pocketsphinx::data_of(*ctx->model)->files;

  // hypotheses[config][recording]
  const size_t n_configs = configurations.size(), n_recordings = recordings.size();
  std::vector<std::vector<std::vector<std::string>>> hypotheses(
      n_configs, std::vector<std::vector<std::string>>(n_recordings));
  // Work items are (recording, configuration) pairs, longest recordings first, so that the
  // jobs end together; a job makes a decoder for a configuration when it first needs one.
  std::vector<std::pair<size_t, size_t>> items;
  for (size_t k = 0; k < n_recordings; ++k) {
    for (size_t c = 0; c < n_configs; ++c) items.emplace_back(k, c);
  }
  std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) {
    return recordings[a.first].pcm.size() > recordings[b.first].pcm.size();
  });
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto job = [&] {
    std::vector<velmora::pocketsphinx::decoder_ptr> decoders(n_configs);
    for (size_t i; !failed && (i = next.fetch_add(1)) < items.size();) {
      const size_t k = items[i].first, c = items[i].second;
      if (!decoders[c]) {
        std::string why;
        decoders[c] =
            velmora::pocketsphinx::create_decoder(manifest, configurations[c].setup, &why);
        if (!decoders[c]) {
          std::fprintf(stderr, "velmora-accuracy: %s: %s\n", configurations[c].name.c_str(),
                       why.c_str());
          failed = true;
          return;
        }
      }
      if (!transcribe(decoders[c].get(), configurations[c], recordings[k], &hypotheses[c][k])) {
        std::fprintf(stderr, "velmora-accuracy: the recogniser failed on '%s'\n",
                     recordings[k].path.c_str());
        failed = true;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int j = 1; j < jobs; ++j) threads.emplace_back(job);
  job();
  for (std::thread& t : threads) t.join();
  if (failed) return 1;

  if (!hypotheses_path.empty() &&
      !write_hypotheses(hypotheses_path, configurations, recordings, hypotheses)) {
    std::fprintf(stderr, "velmora-accuracy: cannot write '%s'\n", hypotheses_path.c_str());
    return 1;
  }

  // Rows in the order the list first names them: every set with its perturbations, then
  // every perturbation over all sets, then everything pooled.
  word_table table = pool_word_errors(recordings, n_configs, unpooled,
                                      [&](size_t c, size_t k) { return hypotheses[c][k]; });
  const std::vector<row_key>& rows = table.rows;
  std::map<row_key, std::vector<tally>>& tallies = table.tallies;

  std::printf("%-8s %-12s %6s", "set", "perturbed", "words");
  for (const configuration& c : configurations) std::printf("  %-14s", c.name.c_str());
  std::printf("\n");
  for (const auto& row : rows) {
    const std::vector<tally>& t = tallies[row];
    std::printf("%-8s %-12s %6zu", row.first.c_str(), row.second.c_str(), t[0].words);
    for (size_t c = 0; c < n_configs; ++c) std::printf("  %-14s", rate(t[c]).c_str());
    std::printf("\n");
  }

  // Times: for every set named by -T, processor time per audio second.
  if (repeats > 0) {
    std::vector<velmora::pocketsphinx::decoder_ptr> decoders;
    for (const configuration& c : configurations) {
      decoders.push_back(velmora::pocketsphinx::create_decoder(manifest, c.setup, &error));
      if (!decoders.back()) return 1;
    }
    for (const std::string& set : split(timed_set, ',')) {
      // What is timed in turns: each piece that the segmenter cuts, when every configuration
      // cuts the recording alike, else the whole recording.
      std::vector<std::vector<std::vector<velmora::sample_span>>> units;  // [unit][config]
      std::vector<const recording*> unit_recording;
      double audio = 0;
      for (const recording& r : recordings) {
        if (r.set != set || r.perturbation != "clean") continue;
        audio += r.seconds;
        std::vector<std::vector<velmora::sample_span>> spans;
        bool alike = true;
        for (const configuration& c : configurations) {
          spans.push_back(velmora::split_at_pauses(r.levels.data(), r.levels.size(), c.pauses));
          alike = alike && spans.back().size() == spans.front().size();
          for (size_t i = 0; alike && i < spans.back().size(); ++i) {
            alike = spans.back()[i].begin == spans.front()[i].begin &&
                    spans.back()[i].end == spans.front()[i].end;
          }
        }
        if (alike) {
          for (const velmora::sample_span& span : spans.front()) {
            units.emplace_back(n_configs, std::vector<velmora::sample_span>{span});
            unit_recording.push_back(&r);
          }
        } else {
          units.push_back(spans);
          unit_recording.push_back(&r);
        }
      }
      if (units.empty()) continue;
      // A round of every configuration first, untimed, so that each has run before the clock.
      // Then the configurations take turns at every unit, in an order that rotates, so that a
      // busy moment of the machine falls on all alike.
      std::vector<double> seconds(n_configs, 0.0);
      std::vector<velmora::pocketsphinx::recognised_word> recognised;
      size_t first = 0;
      for (int round = 0; round <= repeats; ++round) {
        for (size_t u = 0; u < units.size(); ++u) {
          ++first;
          for (size_t i = 0; i < n_configs; ++i) {
            const size_t c = (first + i) % n_configs;
            const int16_t* pcm = unit_recording[u]->pcm.data();
            const double start = thread_seconds();
            for (const velmora::sample_span& span : units[u][c]) {
              if (!velmora::pocketsphinx::decode_utterance(
                      decoders[c].get(), pcm + span.begin, span.end - span.begin,
                      velmora::pocketsphinx::search_width{}, nullptr, &recognised)) {
                return 1;
              }
            }
            if (round > 0) seconds[c] += thread_seconds() - start;
          }
        }
      }
      std::printf("%-8s %-12s %6.1f", set.c_str(), "time", audio);
      for (size_t c = 0; c < n_configs; ++c) {
        char text[64];
        const double rtf = seconds[c] / repeats / audio;
        if (c == 0) {
          std::snprintf(text, sizeof text, "%.4f", rtf);
        } else {
          std::snprintf(text, sizeof text, "%.4f (%+.1f%%)", rtf,
                        100.0 * (seconds[c] / seconds[0] - 1.0));
        }
        std::printf("  %-14s", text);
      }
      std::printf("\n");
    }
  }
  return 0;
}
