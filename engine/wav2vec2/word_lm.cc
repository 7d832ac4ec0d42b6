#include "engine/wav2vec2/word_lm.h"

#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>

#include <mutex>
#include <vector>

namespace velmora::wav2vec2 {

// The prefix tree: one node per distinct start of a word, its children in a list of siblings
// (a node has at most a few dozen: the letters and the apostrophe).
struct prefix_node {
  int first_child = -1;
  int next_sibling = -1;
  int word = -1;  // the id of the word this prefix spells whole
  char letter = 0;
};

struct word_lm {
  ngram_model_t* model = nullptr;
  logmath_t* lmath = nullptr;        // ours to free after the model: see the destructor
  std::vector<prefix_node> tree{1};  // every word of the model, read once; [0] the root
  size_t words = 0;
  int start = -1, end = -1;
  mutable std::mutex scoring;  // guards model's scoring calls: they write its lookup cache

  word_lm() = default;
  word_lm(const word_lm&) = delete;
  word_lm& operator=(const word_lm&) = delete;
  // sphinxbase's documentation says the model takes over the log tables, but this version's
  // trie model neither takes a reference nor frees them (their count stays where it was
  // across ngram_model_read and ngram_model_free): they are freed here, after the model.
  ~word_lm() {
    if (model != nullptr) ngram_model_free(model);
    if (lmath != nullptr) logmath_free(lmath);
  }
};

std::shared_ptr<const word_lm> load_word_lm(const std::string& path, std::string* error) {
  auto lm = std::make_shared<word_lm>();
  // Base 1.0001, as pocketsphinx reads its models: scores are integers of 1e-4 nats.
  logmath_t* lmath = logmath_init(1.0001, 0, 0);
  if (lmath == nullptr) {
    *error = "cannot make the word model's log tables";
    return nullptr;
  }
  lm->model = ngram_model_read(nullptr, path.c_str(), NGRAM_AUTO, lmath);
  if (lm->model == nullptr) {
    logmath_free(lmath);
    *error = path + ": not a word n-gram model that sphinxbase reads";
    return nullptr;
  }
  lm->lmath = lmath;
  const uint32 words = ngram_model_get_counts(lm->model)[0];
  for (uint32 id = 0; id < words; ++id) {
    const char* text = ngram_word(lm->model, static_cast<int32>(id));
    if (text == nullptr || *text == '\0') continue;
    int position = kWordLmRoot;
    for (const char* ch = text; *ch != '\0'; ++ch) {
      int child = lm->tree[position].first_child;
      while (child >= 0 && lm->tree[child].letter != *ch) child = lm->tree[child].next_sibling;
      if (child < 0) {
        child = static_cast<int>(lm->tree.size());
        prefix_node added;
        added.letter = *ch;
        added.next_sibling = lm->tree[position].first_child;
        lm->tree.push_back(added);
        lm->tree[position].first_child = child;
      }
      position = child;
    }
    if (lm->tree[position].word < 0) ++lm->words;
    lm->tree[position].word = static_cast<int>(id);
  }
  lm->start = word_lm_id(*lm, "<s>");
  lm->end = word_lm_id(*lm, "</s>");
  if (lm->start < 0 || lm->end < 0) {
    *error = path + ": the word model lacks the sentence marks <s> and </s>";
    return nullptr;
  }
  return lm;
}

int word_lm_id(const word_lm& lm, const std::string& word) {
  return word.empty() ? -1 : word_lm_word_at(lm, word_lm_extend(lm, kWordLmRoot, word));
}

int word_lm_extend(const word_lm& lm, int position, const std::string& letters) {
  for (const char ch : letters) {
    if (position < 0) return -1;
    int child = lm.tree[position].first_child;
    while (child >= 0 && lm.tree[child].letter != ch) child = lm.tree[child].next_sibling;
    position = child;
  }
  return position;
}

int word_lm_word_at(const word_lm& lm, int position) {
  return position < 0 ? -1 : lm.tree[position].word;
}

int word_lm_start(const word_lm& lm) { return lm.start; }
int word_lm_end(const word_lm& lm) { return lm.end; }
size_t word_lm_size(const word_lm& lm) { return lm.words; }

double word_lm_log_prob(const word_lm& lm, int word, int previous, int before_previous) {
  int32 history[2] = {previous, before_previous};
  const int32 n_history = previous < 0 ? 0 : before_previous < 0 ? 1 : 2;
  int32 used = 0;
  int32 score;
  {
    std::lock_guard<std::mutex> hold(lm.scoring);
    score = ngram_ng_score(lm.model, word, history, n_history, &used);
  }
  return logmath_log_to_ln(lm.lmath, score);
}

}  // namespace velmora::wav2vec2
