#include "engine/wav2vec2/word_lm.h"

#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>

#include <mutex>
#include <unordered_map>

namespace velmora::wav2vec2 {

struct word_lm {
  ngram_model_t* model = nullptr;  // owns lmath
  logmath_t* lmath = nullptr;
  std::unordered_map<std::string, int> ids;  // every word of the model, read once
  int start = -1, end = -1;
  mutable std::mutex scoring;  // guards model's scoring calls: they write its lookup cache

  word_lm() = default;
  word_lm(const word_lm&) = delete;
  word_lm& operator=(const word_lm&) = delete;
  ~word_lm() {
    if (model != nullptr) ngram_model_free(model);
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
  lm->ids.reserve(words);
  for (uint32 id = 0; id < words; ++id) {
    const char* text = ngram_word(lm->model, static_cast<int32>(id));
    if (text != nullptr) lm->ids.emplace(text, static_cast<int>(id));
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
  const auto found = lm.ids.find(word);
  return found == lm.ids.end() ? -1 : found->second;
}

int word_lm_start(const word_lm& lm) { return lm.start; }
int word_lm_end(const word_lm& lm) { return lm.end; }
size_t word_lm_size(const word_lm& lm) { return lm.ids.size(); }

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
