/*
 * Filters a pronunciation dictionary through a hash set of the language model's words. The set is
 * filled first and the model freed; the dictionary is then streamed line by line, each entry
 * looked up by its first field. Either step reports failure through the shared error string.
 */
#include "engine/pocketsphinx/dictionary_cut.h"

#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>

#include <fstream>
#include <memory>
#include <unordered_set>

#include "engine/pocketsphinx/recogniser_log.h"

namespace velmora {
namespace pocketsphinx {
namespace {

bool language_model_words(const std::string& path, std::unordered_set<std::string>* words,
                          std::string* error) {
  quiet_recogniser_log();
  // The log base of the recogniser's default configuration; only the words are read here.
  std::unique_ptr<logmath_t, int (*)(logmath_t*)> lmath(logmath_init(1.0001, 0, 0), logmath_free);
  if (!lmath) {
    *error = "the recogniser cannot set up its arithmetic";
    return false;
  }
  std::unique_ptr<ngram_model_t, int (*)(ngram_model_t*)> lm(
      ngram_model_read(nullptr, path.c_str(), NGRAM_AUTO, lmath.get()), ngram_model_free);
  if (!lm) {
    *error = "the recogniser cannot read the language model '" + path + "'";
    return false;
  }
  // The first count is that of the unigrams, whose word ids run from 0 to n - 1, so this loop
  // meets the whole vocabulary.
  const int32 n = ngram_model_get_counts(lm.get())[0];
  words->reserve(static_cast<size_t>(n > 0 ? n : 0));
  for (int32 wid = 0; wid < n; ++wid) {
    const char* word = ngram_word(lm.get(), wid);
    if (word != nullptr) words->emplace(word);
  }
  return true;
}

// The recogniser's own rule for a variant: everything from the last '(' on, when the word ends
// with ')' and the '(' is not its first character.
std::string recogniser_base_word(const std::string& word) {
  if (word.size() < 2 || word.back() != ')') return word;
  // The size check above keeps size - 2 from wrapping. For "read(2)" the search starts at index 5
  // and finds 4, giving "read"; "(2)" finds 0 and stays whole.
  const size_t open = word.rfind('(', word.size() - 2);
  if (open == std::string::npos || open == 0) return word;
  return word.substr(0, open);
}

}  // namespace

bool cut_dictionary(const std::string& dictionary_path, const std::string& language_model_path,
                    dictionary_cut* cut, std::string* error) {
  std::unordered_set<std::string> known;
  if (!language_model_words(language_model_path, &known, error)) return false;
  std::ifstream dict(dictionary_path, std::ios::binary);
  if (!dict) {
    *error = "dictionary '" + dictionary_path + "' cannot be read";
    return false;
  }
  // Filled apart from *cut, which a false return therefore leaves untouched.
  dictionary_cut result;
  std::string line;
  while (std::getline(dict, line)) {
    // The recogniser skips these lines too.
    if (line.compare(0, 2, "##") == 0 || line.compare(0, 2, ";;") == 0) continue;
    const size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos) continue;
    // With no blank after the word, npos - begin exceeds what is left and substr stops at the
    // line's end.
    const std::string word = line.substr(begin, line.find_first_of(" \t\r", begin) - begin);
    ++result.total;
    // The full spelling counts too, for a model that lists "read(2)" itself.
    if (known.count(word) == 0 && known.count(recogniser_base_word(word)) == 0) continue;
    ++result.kept;
    result.text += line;
    result.text += '\n';
  }
  *cut = std::move(result);
  return true;
}

}  // namespace pocketsphinx
}  // namespace velmora
