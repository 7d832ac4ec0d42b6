// The pronunciation dictionary as the decoders load it: only the words that the language
// model knows. The recogniser's search never enters a word without a language-model entry,
// so the other lines only cost every decoder memory and loading time.
#ifndef VELMORA_ENGINE_POCKETSPHINX_DICTIONARY_CUT_H_
#define VELMORA_ENGINE_POCKETSPHINX_DICTIONARY_CUT_H_

#include <cstddef>
#include <string>

namespace velmora {
namespace pocketsphinx {

struct dictionary_cut {
  std::string text;  // the kept lines, in their order and unchanged
  size_t kept = 0;   // entries kept (pronunciation variants count one each)
  size_t total = 0;  // entries of the dictionary
};

// Reads the language model's vocabulary and keeps the dictionary entries whose word, or base
// word as the recogniser takes it ("read(2)" -> "read"), is in it; comment and blank lines go.
// Returns false with a one-line *error when either file cannot be read. A damaged language
// model of a known kind can make the recogniser end the process, as loading it later would.
bool cut_dictionary(const std::string& dictionary_path, const std::string& language_model_path,
                    dictionary_cut* cut, std::string* error);

}  // namespace pocketsphinx
}  // namespace velmora

#endif  // VELMORA_ENGINE_POCKETSPHINX_DICTIONARY_CUT_H_
