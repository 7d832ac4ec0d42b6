// Token ids: a word's id is its place in the pronunciation dictionary; silences, fillers and
// sentence markers get ids from the end-of-text id up.
#ifndef VELMORA_ENGINE_POCKETSPHINX_WORD_IDS_H_
#define VELMORA_ENGINE_POCKETSPHINX_WORD_IDS_H_

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora {
namespace pocketsphinx {

struct word_ids {
  // Base word (pronunciation variant mark removed) to id, 0 to eot - 1, in dictionary order.
  std::unordered_map<std::string, int32_t> words;
  // Special markers in filler-dictionary order; marker k has id eot + k.
  std::vector<std::string> specials;
  int32_t eot = 0;
};

// Reads the pronunciation dictionary and the acoustic model's filler dictionary
// (noisedict; optional, the recogniser's own markers are used when it is missing).
// On failure returns false with a one-line *error.
bool load_word_ids(const std::string& dictionary_path, const std::string& filler_path,
                   word_ids* ids, std::string* error);

// "word(2)" -> "word": the recogniser's pronunciation-variant mark removed.
std::string base_word(const std::string& word);

// True for markers such as "<s>", "<sil>", "[NOISE]" and "++garbage++".
bool is_special_word(const std::string& word);

// Id of a recognised word (variant marks allowed). A marker that the filler dictionary did
// not list, or a word missing from the dictionary, gets eot + specials.size(): still special,
// so it never reaches a segment's text.
int32_t word_id(const word_ids& ids, const std::string& word);

}  // namespace pocketsphinx
}  // namespace velmora

#endif  // VELMORA_ENGINE_POCKETSPHINX_WORD_IDS_H_
