/*
 * Maps recognised words to token ids in two ranges that meet at eot. load_word_ids numbers the
 * distinct base words of the dictionary from 0, sets eot to their count and lets a marker's index
 * in specials be its offset above eot. word_id then reads those tables. Both pass words through
 * base_word first, and must go on doing so, or pronunciation variants would miss their entry.
 */
#include "engine/pocketsphinx/word_ids.h"

#include <fstream>
#include <sstream>

namespace velmora {
namespace pocketsphinx {

std::string base_word(const std::string& word) {
  if (word.size() > 3 && word.back() == ')') {
    size_t open = word.rfind('(');
    // Requires text before the bracket and something inside it: "read(2)" has open 4 and 4 + 2 <
    // 7, so "read" is left, while "(23)" and "read()" stay whole.
    if (open != std::string::npos && open > 0 && open + 2 < word.size()) {
      bool digits = true;
      for (size_t i = open + 1; i + 1 < word.size(); ++i) {
        if (word[i] < '0' || word[i] > '9') digits = false;
      }
      if (digits) return word.substr(0, open);
    }
  }
  return word;
}

bool is_special_word(const std::string& word) {
  if (word.empty()) return true;
  if (word.front() == '<' && word.back() == '>') return true;
  if (word.front() == '[' && word.back() == ']') return true;
  if (word.size() >= 4 && word.compare(0, 2, "++") == 0) return true;
  return false;
}

bool load_word_ids(const std::string& dictionary_path, const std::string& filler_path,
                   word_ids* ids, std::string* error) {
  std::ifstream dict(dictionary_path);
  if (!dict) {
    *error = "dictionary '" + dictionary_path + "' cannot be read";
    return false;
  }
  word_ids result;
  result.words.reserve(140000);
  std::string line;
  int32_t next = 0;
  while (std::getline(dict, line)) {
    size_t end = line.find_first_of(" \t\r");
    // A NUL byte gives away a binary file. Failing here leaves *ids untouched, since the tables
    // grow in result and are moved out only on success.
    if (line.find('\0') != std::string::npos) {
      *error = "dictionary '" + dictionary_path + "' is not a pronunciation dictionary";
      return false;
    }
    std::string word = line.substr(0, end);
    if (word.empty() || word.compare(0, 2, "##") == 0 || word[0] == ';') continue;
    // A variant finds its base word present and uses up no id: "read", "read(2)", "ready" give 0,
    // 0 and 1, so the ids have no gaps.
    if (result.words.emplace(base_word(word), next).second) ++next;
  }
  if (next == 0) {
    *error = "dictionary '" + dictionary_path + "' holds no words";
    return false;
  }
  result.eot = next;

  std::ifstream fillers(filler_path);
  if (fillers) {
    while (std::getline(fillers, line)) {
      std::istringstream fields(line);
      std::string word;
      if (!(fields >> word)) continue;
      word = base_word(word);
      bool known = false;
      for (const std::string& s : result.specials) known = known || s == word;
      if (!known) result.specials.push_back(word);
    }
  }
  // Added last and only when absent, so the fillers already listed keep their offsets.
  for (const char* marker : {"<s>", "</s>", "<sil>"}) {
    bool known = false;
    for (const std::string& s : result.specials) known = known || s == marker;
    if (!known) result.specials.push_back(marker);
  }
  *ids = std::move(result);
  return true;
}

int32_t word_id(const word_ids& ids, const std::string& word) {
  const std::string base = base_word(word);
  if (is_special_word(base)) {
    for (size_t k = 0; k < ids.specials.size(); ++k) {
      if (ids.specials[k] == base) return ids.eot + static_cast<int32_t>(k);
    }
  } else {
    auto it = ids.words.find(base);
    if (it != ids.words.end()) return it->second;
  }
  return ids.eot + static_cast<int32_t>(ids.specials.size());
}

}  // namespace pocketsphinx
}  // namespace velmora
