// What the formats of a model's files allow to be checked before the recogniser reads them.
// The recogniser trusts the ids and counts inside its files: one senone id out of range in
// the model definition, a noise-dictionary word spelt with a speech phone, or n-gram links of
// a damaged language model made it crash or abort later, loading or decoding. Each check
// reads its file whole and judges every table that the recogniser indexes with what the file
// holds.
#ifndef VELMORA_ENGINE_POCKETSPHINX_MODEL_INTEGRITY_H_
#define VELMORA_ENGINE_POCKETSPHINX_MODEL_INTEGRITY_H_

#include <cstddef>
#include <string>
#include <vector>

namespace velmora {
namespace pocketsphinx {

// The base phones of an acoustic model, as its model definition names them.
struct model_phones {
  std::vector<std::string> names;
  std::vector<bool> filler;  // per name: a filler phone (silence, noise), not speech
};

// Judges a model definition (mdef), binary ("BMDF", either byte order) or text ("0.3"), whole:
// for the binary one its length, and every id of its context tree, phone table and senone
// sequences within the counts of its own header. Empty when whole, else a few words that say
// why not, to follow the file's name ("is cut short", "names senone 40000 ..."). *phones gets
// its base phones when they could be read (else it is emptied). A binary layout not known here
// (heterogeneous phones, a header longer than the file) is judged on what can be read.
std::string model_definition_problem(const std::string& content, model_phones* phones);

// Judges a noise dictionary: every phone of every entry must be a filler phone of phones.
// Empty when it is so (or when phones is empty: nothing to judge by), else why not.
std::string noise_dictionary_problem(const std::string& content, const model_phones& phones);

// Judges the feature parameters (feat.params: lines "-name value") on what the running mean of
// live decoding reads: the normalisation (-cmn) must be one that the recogniser knows (it ends
// the process on any other) and the mean it starts from (-cmninit), numbers separated by
// commas. A file without either is whole: a live decoder keeps its own mean then
// (create_decoder). Empty when whole, else why not.
std::string feature_parameters_problem(const std::string& content);

// Judges a binary trie language model ("Trie Language Model"), whole: its length against the
// counts of its own header, its vocabulary, the numbers of its probability tables and, in
// every order, the word ids and the links from one order to the next, which the recogniser's
// searches follow unchecked. Empty when whole or of another format (an
// ARPA or DMP model is parsed, and judged, by the recogniser itself), else why not.
std::string language_model_problem(const std::string& content);

}  // namespace pocketsphinx
}  // namespace velmora

#endif  // VELMORA_ENGINE_POCKETSPHINX_MODEL_INTEGRITY_H_
