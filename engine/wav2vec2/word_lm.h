// A word n-gram language model for the CTC beam search, read through sphinxbase: Debian's
// pocketsphinx-en-us ships one (en-us.lm.bin, a 3-gram of 72 547 lower-case words with their
// apostrophes, no <unk>). The search needs of it the probability of a word given the two
// before it, the sentence's start and end words, and its words as a prefix tree of their
// letters, so that a spelling that no word begins with is known as soon as it is spelled.
#ifndef VELMORA_ENGINE_WAV2VEC2_WORD_LM_H_
#define VELMORA_ENGINE_WAV2VEC2_WORD_LM_H_

#include <cstddef>
#include <memory>
#include <string>

namespace velmora::wav2vec2 {

// Opaque: sphinxbase's model and its log tables, and our own prefix tree. Immutable after
// loading and shared by every decoder (std::shared_ptr<const word_lm>); safe to query from
// several threads at once (sphinxbase's trie model caches its last lookup inside the model, so
// its scores are taken under a lock of the wrapper's; words are looked up without one).
struct word_lm;

// Reads an ARPA, DMP or sphinxbase binary model. Null with *error set when the file does not
// load or lacks the sentence marks <s> and </s>.
std::shared_ptr<const word_lm> load_word_lm(const std::string& path, std::string* error);

// The id of a word as the model spells it (lower case), or -1 when the model lacks it.
int word_lm_id(const word_lm& lm, const std::string& word);

// Positions in the prefix tree: 0 is the empty prefix, every other the letters of the start of
// one or more words. The position after `letters` appended to the prefix at `position`, or -1
// when no word of the model begins so.
constexpr int kWordLmRoot = 0;
int word_lm_extend(const word_lm& lm, int position, const std::string& letters);

// The id of the word that the prefix at `position` spells whole, or -1 when it only begins
// words (or position is -1).
int word_lm_word_at(const word_lm& lm, int position);

// The ids of <s>, which every sentence follows, and </s>, which ends it.
int word_lm_start(const word_lm& lm);
int word_lm_end(const word_lm& lm);

// Words in the model.
size_t word_lm_size(const word_lm& lm);

// ln P(word | before_previous previous), backing off as the model does. previous and
// before_previous are ids, -1 where the history is shorter (after the start of a sentence the
// history is word_lm_start; after a word the model lacks, the search gives none).
double word_lm_log_prob(const word_lm& lm, int word, int previous, int before_previous);

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_WORD_LM_H_
