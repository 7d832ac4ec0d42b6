#include "engine/wav2vec2/ctc_greedy.h"

#include <cmath>
#include <cstddef>

namespace velmora::wav2vec2 {

namespace {

// ASCII letters only: a non-ASCII token's bytes are kept as they are.
std::string lower_case(const std::string& token) {
  std::string text = token;
  for (char& ch : text)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return text;
}

struct word_in_progress {
  ctc_word word;
  double log_sum = 0;  // of its letters' posteriors
  int letters = 0;
};

void finish(word_in_progress* current, std::vector<ctc_word>* words) {
  if (current->letters > 0) {
    current->word.probability = static_cast<float>(std::exp(current->log_sum / current->letters));
    words->push_back(std::move(current->word));
  }
  *current = word_in_progress();
}

}  // namespace

std::vector<ctc_word> greedy_ctc_words(const float* logits, int frames,
                                       const model_config& config) {
  const int vocab = config.vocab_size;
  std::vector<ctc_word> words;
  word_in_progress current;
  int run_token = -1;       // the token of the run the previous frame belongs to
  double run_log_best = 0;  // its best log-posterior so far
  // A run ends when the token changes; its letter is then added to the current word.
  auto end_run = [&](int last_frame) {
    if (run_token < 0) return;
    if (run_token == config.word_delimiter_id) {
      finish(&current, &words);
    } else if (!config.dropped[run_token]) {
      current.word.text += lower_case(config.vocabulary[run_token]);
      current.word.last_frame = last_frame;
      current.log_sum += run_log_best;
      ++current.letters;
    }
  };
  for (int t = 0; t < frames; ++t) {
    const float* row = logits + static_cast<size_t>(t) * vocab;
    int best = 0;
    for (int i = 1; i < vocab; ++i)
      if (row[i] > row[best]) best = i;
    double sum = 0;
    for (int i = 0; i < vocab; ++i) sum += std::exp(static_cast<double>(row[i]) - row[best]);
    const double log_posterior = -std::log(sum);
    if (best != run_token) {
      end_run(t - 1);
      run_token = best;
      run_log_best = log_posterior;
      if (current.letters == 0 && best != config.word_delimiter_id && !config.dropped[best])
        current.word.first_frame = t;
    } else if (log_posterior > run_log_best) {
      run_log_best = log_posterior;
    }
  }
  end_run(frames - 1);
  finish(&current, &words);
  return words;
}

std::string words_text(const std::vector<ctc_word>& words) {
  std::string text;
  for (const ctc_word& w : words) {
    if (!text.empty()) text += ' ';
    text += w.text;
  }
  return text;
}

}  // namespace velmora::wav2vec2
