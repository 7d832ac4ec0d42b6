#include "engine/wav2vec2/ctc_beam_search.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

namespace velmora::wav2vec2 {

namespace {

constexpr double kImpossible = -std::numeric_limits<double>::infinity();

double log_add(double a, double b) {
  if (a < b) std::swap(a, b);
  if (b == kImpossible) return a;
  return a + std::log1p(std::exp(b - a));
}

// ASCII letters only, as greedy decoding lowers them.
std::string lower_case(const std::string& token) {
  std::string text = token;
  for (char& ch : text)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return text;
}

// One step of a prefix: a token appended to its parent's prefix at a frame. Nodes are never
// changed once made, so that every prefix in the beam keeps the alignment it was found with; a
// prefix that leaves the beam and comes back gets a node of its own.
struct node {
  int parent = -1;
  int token = -1;             // -1 for the empty prefix
  uint64_t key = 0;           // a hash of the prefix's tokens: equal prefixes meet at one key
  int first_frame = 0;        // where this token was emitted
  int parent_last_frame = 0;  // the parent letter's run as it stood when this token followed
  float parent_best = 0;      // and that letter's best log posterior over its run
  // α·ln P_lm + β of every word the prefix has completed, and the cost of a word the model
  // lacks from the letter on where its spelling left the model's words.
  double lm_score = 0;
  int previous = -1, before_previous = -1;  // the word model's history after them
  // Where the letters since the last delimiter lead in the word model's prefix tree; -1 when
  // no word begins so.
  int spelled = kWordLmRoot;
};

// A prefix in the beam: ln P(prefix | frames so far) split by whether its alignments end in a
// blank or in the prefix's last token, and its last letter's run so far.
struct hypothesis {
  int node = 0;
  double blank = kImpossible;
  double letter = kImpossible;
  int run_last_frame = 0;
  float run_best = 0;
};

// What a prefix can become at the next frame, the alignments that lead to it summed; the
// most likely of them decides the frames and posteriors it carries on.
struct candidate {
  uint64_t key = 0;
  double blank = kImpossible, letter = kImpossible;
  double lm_score = 0;
  double dominant = kImpossible;  // the largest single contribution so far
  // That contribution: either an existing node (node >= 0) or a new one, parent + token.
  int node = -1;
  int parent = -1, token = -1;
  int run_last_frame = 0;
  float run_best = 0;
  int parent_last_frame = 0;
  float parent_best = 0;
  int previous = -1, before_previous = -1;  // of a new node
  int spelled = kWordLmRoot;
  double score() const { return log_add(blank, letter) + lm_score; }
};

uint64_t extend_key(uint64_t key, int token) {
  // splitmix64's finaliser over the parent's key and the token.
  uint64_t z = key ^ (static_cast<uint64_t>(token) + 0x9e3779b97f4a7c15ULL + (key << 6));
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The word model's share of a prefix's words; each probability looked up once per window.
struct word_scorer {
  const word_lm* lm = nullptr;
  const beam_search_settings* settings = nullptr;
  std::unordered_map<uint64_t, double> cache;

  bool used() const { return lm != nullptr && settings->lm_weight != 0; }

  // A letter appended to a word whose spelling is at `spelled` in the prefix tree: where it
  // leads (*next), and the cost of a word the model lacks when this letter is the one that
  // leaves the model's words. Paid at once, not at the word's end, so that a run of letters
  // that no word begins with does not outlast the real words beside it in the beam.
  double letter(int spelled, const std::string& letters, int* next) const {
    if (!used() || spelled < 0) {
      *next = -1;
      return 0;
    }
    *next = word_lm_extend(*lm, spelled, letters);
    return *next < 0 ? settings->lm_weight * settings->unknown_word_log_prob : 0;
  }

  // The end of the word spelled at `spelled`: α·ln P(word | history) + β, and the history
  // after it. A word the model lacks costs its fixed price once and leaves no history.
  double word_end(int spelled, int previous, int before_previous, int* next_previous,
                  int* next_before_previous) {
    const double bonus = settings->word_bonus;
    const int id = used() ? word_lm_word_at(*lm, spelled) : -1;
    if (id < 0) {
      *next_previous = *next_before_previous = -1;
      if (used() && spelled >= 0)  // the start of words but not one: its price is not paid yet
        return settings->lm_weight * settings->unknown_word_log_prob + bonus;
      return bonus;
    }
    *next_previous = id;
    *next_before_previous = previous;
    return settings->lm_weight * log_prob(id, previous, before_previous) + bonus;
  }

  // α·ln P(</s> | history): the end of the window ends the sentence.
  double end(int previous, int before_previous) {
    if (!used()) return 0;
    return settings->lm_weight * log_prob(word_lm_end(*lm), previous, before_previous);
  }

  double log_prob(int id, int previous, int before_previous) {
    const auto field = [](int v) { return static_cast<uint64_t>(v + 1) & 0x1fffff; };
    const uint64_t key = field(id) << 42 | field(previous) << 21 | field(before_previous);
    const auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    const double value = word_lm_log_prob(*lm, id, previous, before_previous);
    cache.emplace(key, value);
    return value;
  }
};

}  // namespace

std::vector<ctc_word> beam_search_ctc_words(const float* logits, int frames,
                                            const model_config& config, const word_lm* lm,
                                            const beam_search_settings& settings) {
  const int vocab = config.vocab_size;
  const int delimiter = config.word_delimiter_id;
  const int width = std::max(1, settings.beam_width);
  word_scorer words_lm{lm, &settings, {}};
  std::vector<std::string> letters(vocab);
  for (int i = 0; i < vocab; ++i)
    if (!config.dropped[i] && i != delimiter) letters[i] = lower_case(config.vocabulary[i]);

  std::vector<node> nodes(1);
  if (words_lm.used()) nodes[0].previous = word_lm_start(*lm);
  std::vector<hypothesis> beam(1);
  beam[0].blank = 0;

  std::vector<double> log_posterior(vocab);
  std::vector<int> tried;  // the frame's tokens worth appending
  std::vector<candidate> candidates;
  std::unordered_map<uint64_t, size_t> index;

  for (int t = 0; t < frames; ++t) {
    const float* row = logits + static_cast<size_t>(t) * vocab;
    const float top = *std::max_element(row, row + vocab);
    double sum = 0;
    for (int i = 0; i < vocab; ++i) sum += std::exp(static_cast<double>(row[i]) - top);
    const double log_sum = std::log(sum);
    double blank = kImpossible;  // the blank and every other token that is not text
    double best = kImpossible;
    for (int i = 0; i < vocab; ++i) {
      log_posterior[i] = row[i] - top - log_sum;
      best = std::max(best, log_posterior[i]);
      if (config.dropped[i]) blank = log_add(blank, log_posterior[i]);
    }
    tried.clear();
    for (int i = 0; i < vocab; ++i)
      if (!config.dropped[i] && log_posterior[i] >= best + settings.token_cutoff)
        tried.push_back(i);

    candidates.clear();
    index.clear();
    // Adds one alignment's probability to the prefix with this key; `fill` describes the
    // alignment for the candidate when it is the most likely one so far.
    auto add = [&](uint64_t key, bool ends_in_blank, double p, auto fill) -> candidate& {
      auto [it, inserted] = index.emplace(key, candidates.size());
      if (inserted) {
        candidates.emplace_back();
        candidates.back().key = key;
      }
      candidate& c = candidates[it->second];
      if (ends_in_blank)
        c.blank = log_add(c.blank, p);
      else
        c.letter = log_add(c.letter, p);
      if (p > c.dominant) {
        c.dominant = p;
        fill(c);
      }
      return c;
    };

    for (const hypothesis& h : beam) {
      const node& n = nodes[h.node];
      const double total = log_add(h.blank, h.letter);
      const bool at_boundary = n.token < 0 || n.token == delimiter;
      auto stay = [&](int run_last_frame, float run_best) {
        return [&, run_last_frame, run_best](candidate& c) {
          c.node = h.node;
          c.lm_score = n.lm_score;
          c.run_last_frame = run_last_frame;
          c.run_best = run_best;
        };
      };
      // A blank (or a token that is not text): the prefix stays, its letter's run ends.
      add(n.key, true, total + blank, stay(h.run_last_frame, h.run_best));
      for (const int k : tried) {
        const double y = log_posterior[k];
        if (k == n.token && !at_boundary) {
          // The last letter's run goes on; after a blank, the same letter again.
          add(n.key, false, h.letter + y, stay(t, std::max(h.run_best, static_cast<float>(y))));
          if (h.blank == kImpossible) continue;
        } else if (k == delimiter && at_boundary) {
          // Another delimiter where a word has just ended (or none has begun) adds nothing.
          add(n.key, false, total + y, stay(h.run_last_frame, h.run_best));
          continue;
        }
        const double from = k == n.token ? h.blank : total;
        add(extend_key(n.key, k), false, from + y, [&, k, y](candidate& c) {
          c.node = -1;
          c.parent = h.node;
          c.token = k;
          c.run_last_frame = t;
          c.run_best = static_cast<float>(y);
          c.parent_last_frame = h.run_last_frame;
          c.parent_best = h.run_best;
          if (k == delimiter) {
            c.lm_score = n.lm_score + words_lm.word_end(n.spelled, n.previous, n.before_previous,
                                                        &c.previous, &c.before_previous);
            c.spelled = kWordLmRoot;
          } else {
            c.lm_score = n.lm_score + words_lm.letter(n.spelled, letters[k], &c.spelled);
            c.previous = n.previous;
            c.before_previous = n.before_previous;
          }
        });
      }
    }

    // The best `width` prefixes go on; the extensions among them get their nodes.
    const size_t keep = std::min(candidates.size(), static_cast<size_t>(width));
    std::partial_sort(candidates.begin(), candidates.begin() + keep, candidates.end(),
                      [](const candidate& a, const candidate& b) { return a.score() > b.score(); });
    beam.resize(keep);
    for (size_t i = 0; i < keep; ++i) {
      const candidate& c = candidates[i];
      hypothesis& h = beam[i];
      if (c.node >= 0) {
        h.node = c.node;
      } else {
        node made;
        made.parent = c.parent;
        made.token = c.token;
        made.key = c.key;
        made.first_frame = t;
        made.parent_last_frame = c.parent_last_frame;
        made.parent_best = c.parent_best;
        made.lm_score = c.lm_score;
        made.previous = c.previous;
        made.before_previous = c.before_previous;
        made.spelled = c.spelled;
        h.node = static_cast<int>(nodes.size());
        nodes.push_back(std::move(made));
      }
      h.blank = c.blank;
      h.letter = c.letter;
      h.run_last_frame = c.run_last_frame;
      h.run_best = c.run_best;
    }
  }

  // The end of the window completes the last word and the sentence.
  const hypothesis* chosen = nullptr;
  double chosen_score = kImpossible;
  for (const hypothesis& h : beam) {
    const node& n = nodes[h.node];
    double score = log_add(h.blank, h.letter) + n.lm_score;
    int previous = n.previous, before_previous = n.before_previous;
    if (n.token >= 0 && n.token != delimiter) {  // the window ends inside a word
      score +=
          words_lm.word_end(n.spelled, n.previous, n.before_previous, &previous, &before_previous);
    }
    score += words_lm.end(previous, before_previous);
    if (chosen == nullptr || score > chosen_score) {
      chosen = &h;
      chosen_score = score;
    }
  }

  // The chosen prefix's letters, first to last, each with its run's end and best posterior.
  std::vector<int> path;
  for (int i = chosen->node; i > 0; i = nodes[i].parent) path.push_back(i);
  std::reverse(path.begin(), path.end());
  std::vector<ctc_word> result;
  ctc_word current;
  double log_sum = 0;
  int count = 0;
  auto finish = [&] {
    if (count > 0) {
      current.probability = static_cast<float>(std::exp(log_sum / count));
      result.push_back(std::move(current));
    }
    current = ctc_word();
    log_sum = 0;
    count = 0;
  };
  for (size_t i = 0; i < path.size(); ++i) {
    const node& n = nodes[path[i]];
    if (n.token == delimiter) {
      finish();
      continue;
    }
    const bool last = i + 1 == path.size();
    const int last_frame = last ? chosen->run_last_frame : nodes[path[i + 1]].parent_last_frame;
    const float run_best = last ? chosen->run_best : nodes[path[i + 1]].parent_best;
    if (count == 0) current.first_frame = n.first_frame;
    current.text += letters[n.token];
    current.last_frame = last_frame;
    log_sum += run_best;
    ++count;
  }
  finish();
  return result;
}

}  // namespace velmora::wav2vec2
