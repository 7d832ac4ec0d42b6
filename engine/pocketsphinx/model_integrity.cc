#include "engine/pocketsphinx/model_integrity.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace velmora {
namespace pocketsphinx {
namespace {

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Little-endian (or byte-swapped) integers of a file image; false past its end.
bool uint_at(const std::string& data, size_t at, int bytes, bool swapped, uint64_t* value) {
  if (at > data.size() || data.size() - at < static_cast<size_t>(bytes)) return false;
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    const uint64_t byte = static_cast<unsigned char>(data[at + (swapped ? bytes - 1 - i : i)]);
    v |= byte << (8 * i);
  }
  *value = v;
  return true;
}

bool int32_at(const std::string& data, size_t at, bool swapped, int32_t* value) {
  uint64_t v = 0;
  if (!uint_at(data, at, 4, swapped, &v)) return false;
  *value = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

std::string number(int64_t n) { return std::to_string(n); }

// --- model definition --------------------------------------------------------------------

// The binary model definition ("BMDF"): the magic, an int32 version, an int32 length and a
// text of that length, ten int32 counts, the base phones' names (each ended by a 0, together
// padded to a multiple of 4 bytes), then the context tree (8 bytes a node: int16 context,
// int16 number of children, int32 first child or, in a leaf, phone id), the phone table (12
// bytes a phone: int32 senone sequence, int32 transition matrix, 4 bytes of which the first
// tells a base phone that is a filler; a context-dependent phone's 4 bytes are its word
// position and the base phones of its context), an int32 count of senone-sequence entries and
// that many uint16 senone ids, emitting states per phone to a sequence. The recogniser maps
// the file and indexes its own tables with these ids unchecked: one senone id beyond the
// count writes outside the table of senones (a crash, or not, depending on what lay there).
enum count_index {
  kCiPhones,
  kPhones,
  kEmitStates,
  kCiSenones,
  kSenones,
  kTransitionMatrices,
  kSequences,
  kContextWidth,
  kTreeNodes,
  kSilence,
  kCounts
};

std::string binary_definition_problem(const std::string& data, model_phones* phones) {
  const bool swapped = starts_with(data, "FDMB");
  int32_t text_length = 0;
  if (!int32_at(data, 8, swapped, &text_length)) return "is cut short";
  if (text_length < 0) return "has a header of negative length";
  size_t at = 12 + static_cast<size_t>(text_length);
  int32_t counts[kCounts];
  for (int i = 0; i < kCounts; ++i) {
    if (!int32_at(data, at + 4 * i, swapped, &counts[i])) return "is cut short";
    if (counts[i] < 0) return "has a negative count in its header";
  }
  at += 4 * kCounts;
  const size_t names_start = at;
  for (int32_t i = 0; i < counts[kCiPhones]; ++i) {
    const size_t end = data.find('\0', at);
    if (end == std::string::npos) return "is cut short";
    phones->names.push_back(data.substr(at, end - at));
    at = end + 1;
  }
  at = names_start + (at - names_start + 3) / 4 * 4;
  const uint64_t tree_start = at;
  const uint64_t phones_start = tree_start + 8 * static_cast<uint64_t>(counts[kTreeNodes]);
  const uint64_t sequences_start = phones_start + 12 * static_cast<uint64_t>(counts[kPhones]);
  const uint64_t entries =
      static_cast<uint64_t>(counts[kSequences]) * static_cast<uint64_t>(counts[kEmitStates]);
  if (data.size() < sequences_start + 4 + 2 * entries) return "is cut short";

  const int64_t ci_phones = counts[kCiPhones];
  const int64_t n_phones = counts[kPhones];
  if (ci_phones == 0 || n_phones < ci_phones) return "has fewer phones than base phones";
  if (counts[kSilence] >= ci_phones) return "names a silence phone beyond its base phones";
  if (counts[kCiSenones] > counts[kSenones]) return "has more base senones than senones";
  for (int64_t i = 0; i < n_phones; ++i) {
    const size_t p = static_cast<size_t>(phones_start) + 12 * static_cast<size_t>(i);
    int32_t sequence = 0, matrix = 0;
    int32_at(data, p, swapped, &sequence);
    int32_at(data, p + 4, swapped, &matrix);
    if (sequence < 0 || sequence >= counts[kSequences]) {
      return "names senone sequence " + number(sequence) + " for phone " + number(i) +
             ", beyond its " + number(counts[kSequences]) + " sequences";
    }
    if (matrix < 0 || matrix >= counts[kTransitionMatrices]) {
      return "names transition matrix " + number(matrix) + " for phone " + number(i) +
             ", beyond its " + number(counts[kTransitionMatrices]) + " matrices";
    }
    const unsigned char* info = reinterpret_cast<const unsigned char*>(data.data() + p + 8);
    if (i < ci_phones) {
      phones->filler.push_back(info[0] != 0);
    } else if (info[0] > 3 || info[1] >= ci_phones || info[2] >= ci_phones ||
               info[3] >= ci_phones) {
      return "gives phone " + number(i) + " a context beyond its base phones";
    }
  }
  for (int64_t i = 0; i < counts[kTreeNodes]; ++i) {
    const size_t n = static_cast<size_t>(tree_start) + 8 * static_cast<size_t>(i);
    uint64_t context = 0, children = 0;
    int32_t link = 0;
    uint_at(data, n, 2, swapped, &context);
    uint_at(data, n + 2, 2, swapped, &children);
    int32_at(data, n + 4, swapped, &link);
    const int64_t down = static_cast<int16_t>(children);
    const bool fits = static_cast<int16_t>(context) >= -1 &&
                      static_cast<int16_t>(context) < ci_phones && down >= 0 &&
                      (down == 0 ? link >= -1 && link < n_phones
                                 : link >= 0 && link + down <= counts[kTreeNodes]);
    if (!fits) return "has context-tree node " + number(i) + " pointing beyond its tables";
  }
  // Phones of different lengths list their sequences another way, not judged here.
  if (counts[kEmitStates] == 0) return "";
  int32_t listed = 0;
  int32_at(data, static_cast<size_t>(sequences_start), swapped, &listed);
  if (static_cast<uint64_t>(listed) != entries) {
    return "lists " + number(listed) + " senone-sequence entries, not the " +
           number(static_cast<int64_t>(entries)) + " of its counts";
  }
  for (uint64_t i = 0; i < entries; ++i) {
    uint64_t senone = 0;
    uint_at(data, static_cast<size_t>(sequences_start + 4 + 2 * i), 2, swapped, &senone);
    if (senone >= static_cast<uint64_t>(counts[kSenones])) {
      return "names senone " + number(static_cast<int64_t>(senone)) + " in senone sequence " +
             number(static_cast<int64_t>(i / static_cast<uint64_t>(counts[kEmitStates]))) +
             ", beyond its " + number(counts[kSenones]) + " senones";
    }
  }
  return "";
}

// The text model definition: comment lines ('#'), "0.3", lines "<count> <name>" of the counts,
// then a line per phone: base, left and right context, word position, attribute ("filler" or
// "n/a"), transition matrix, the senone of each emitting state, and "N". The base phones are
// those without context ("-").
std::string text_definition_problem(const std::string& data, model_phones* phones) {
  std::istringstream lines(data);
  std::string line;
  long senones = -1, matrices = -1;
  long line_number = 0;
  while (std::getline(lines, line)) {
    ++line_number;
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.empty() || f[0][0] == '#' || f[0] == "0.3") continue;
    if (f.size() == 2) {
      if (f[1] == "n_tied_state") senones = std::atol(f[0].c_str());
      if (f[1] == "n_tied_tmat") matrices = std::atol(f[0].c_str());
      continue;
    }
    if (f.size() < 8 || f.back() != "N") {
      return "has a line " + number(line_number) + " that is neither a count nor a phone";
    }
    const std::string where = " on line " + number(line_number);
    const long matrix = std::atol(f[5].c_str());
    if (matrices >= 0 && (matrix < 0 || matrix >= matrices)) {
      return "names transition matrix " + f[5] + where + ", beyond its " + number(matrices);
    }
    for (size_t i = 6; i + 1 < f.size(); ++i) {
      const long senone = std::atol(f[i].c_str());
      if (senones >= 0 && (senone < 0 || senone >= senones)) {
        return "names senone " + f[i] + where + ", beyond its " + number(senones) + " senones";
      }
    }
    if (f[1] == "-" && f[2] == "-") {
      phones->names.push_back(f[0]);
      phones->filler.push_back(f[4] == "filler");
    }
  }
  return "";
}

// --- language model ----------------------------------------------------------------------

// The binary trie model of this recogniser (sphinxbase's lm_trie), native byte order: the
// magic text, the uint8 order and a uint32 count per order; for orders above 1 an int32
// quantisation kind and its probability tables (65536 floats for each order but the first,
// twice for the middle orders: probabilities and back-off weights); one unigram more than
// counted (float probability, float back-off, uint32 index of its first bigram); the
// bit-packed tables of the higher orders; then an int32 length and the vocabulary, one
// 0-ended word for each unigram. Each higher order's table has one entry more than counted,
// and each entry holds a word id (as many bits as the unigram count needs), 16-bit
// quantised values (probability, and back-off in the middle orders) and, but in the highest
// order, the index of its first entry in the next order (as many bits as that order's count
// needs); the rows are ((entries + 1) * bits + 7) / 8 + 8 bytes. The recogniser computes the
// sizes from the counts alone, reads what the file holds at them and searches each list of
// words by interpolation between the links: a link out of order or out of range sends it
// outside its tables.
constexpr char kTrieMagic[] = "Trie Language Model";
constexpr size_t kTableFloats = 65536;
constexpr int kQuantBits = 16;

int required_bits(uint64_t max_value) {
  int bits = 0;
  while (max_value != 0) {
    ++bits;
    max_value >>= 1;
  }
  return bits;
}

// One order's bit-packed table.
struct packed_table {
  size_t start = 0;      // byte offset in the file
  uint64_t entries = 0;  // counted; the table holds one more
  int word_bits = 0;
  int entry_bits = 0;
  int link_bits = 0;    // 0 in the highest order
  int link_offset = 0;  // bit offset of the link within an entry
};

uint64_t packed_bytes(const packed_table& t) {
  return ((t.entries + 1) * static_cast<uint64_t>(t.entry_bits) + 7) / 8 + 8;
}

uint64_t read_bits(const std::string& data, const packed_table& t, uint64_t entry, int offset,
                   int bits) {
  const uint64_t bit = entry * static_cast<uint64_t>(t.entry_bits) + static_cast<uint64_t>(offset);
  const size_t at = t.start + static_cast<size_t>(bit / 8);
  uint64_t word = 0;
  const size_t n = std::min<size_t>(8, data.size() - at);
  std::memcpy(&word, data.data() + at, n);  // the file is of this machine's byte order
  return (word >> (bit % 8)) & ((uint64_t{1} << bits) - 1);
}

// The links of one order's table: the first lists entries of the order below point at the
// entries from link(e) to link(e + 1) of table (lower_link(e) gives those links), and each of
// these entries in turn at its own list in the next order, whose count its links may not
// pass. Entries past the last list are never reached (the recogniser leaves a few unused at
// the end of a table), so neither are their links. The words of a list are not judged by their
// order: the recogniser's own US-English model has two lists whose words do not rise. *reached
// gets the number of entries reached.
template <typename Link>
std::string table_problem(const std::string& data, const packed_table& table, uint64_t lists,
                          const Link& lower_link, uint64_t vocabulary, uint64_t next_count,
                          int order, uint64_t* reached) {
  const std::string name = number(order) + "-grams";
  *reached = lower_link(lists);
  if (*reached > table.entries) return "has damaged links into its " + name;
  uint64_t previous_link = 0;
  for (uint64_t e = 0; e <= *reached; ++e) {
    if (table.link_bits > 0) {
      const uint64_t link = read_bits(data, table, e, table.link_offset, table.link_bits);
      if (link < previous_link || link > next_count) return "has damaged links among its " + name;
      previous_link = link;
    }
    if (e < *reached && read_bits(data, table, e, 0, table.word_bits) >= vocabulary) {
      return "has a word id beyond its vocabulary among its " + name;
    }
  }
  return "";
}

std::string trie_problem(const std::string& data) {
  const size_t magic = sizeof kTrieMagic - 1;
  if (data.size() < magic + 1) return "is cut short";
  const int order = static_cast<unsigned char>(data[magic]);
  if (order < 1) return "has no order in its header";
  std::vector<uint64_t> counts(static_cast<size_t>(order));
  size_t at = magic + 1;
  for (int i = 0; i < order; ++i, at += 4) {
    if (!uint_at(data, at, 4, false, &counts[static_cast<size_t>(i)])) return "is cut short";
  }
  const uint64_t vocabulary = counts[0];
  if (vocabulary == 0) return "has no words";
  // The layout that the counts make, as the recogniser computes it.
  uint64_t tables = 0, unigrams = 0;
  if (order > 1) {
    at += 4;
    tables = at;
    at += (2 * static_cast<size_t>(order) - 3) * kTableFloats * sizeof(float);
  }
  unigrams = at;
  uint64_t expected = unigrams + (vocabulary + 1) * 12;
  std::vector<packed_table> packed;
  const int word_bits = required_bits(vocabulary);
  for (int i = 1; i < order; ++i) {
    packed_table t;
    t.start = static_cast<size_t>(expected);
    t.entries = counts[static_cast<size_t>(i)];
    t.word_bits = word_bits;
    const bool highest = i == order - 1;
    t.link_offset = word_bits + (highest ? kQuantBits : 2 * kQuantBits);
    t.link_bits = highest ? 0 : required_bits(counts[static_cast<size_t>(i) + 1]);
    t.entry_bits = t.link_offset + t.link_bits;
    expected += packed_bytes(t);
    packed.push_back(t);
  }
  uint64_t words_length = 0;
  if (!uint_at(data, static_cast<size_t>(std::min<uint64_t>(expected, SIZE_MAX)), 4, false,
               &words_length)) {
    return "is cut short: the counts of its header make more than its " + number(data.size()) +
           " bytes";
  }
  expected += 4 + words_length;
  if (expected != data.size()) {
    return std::string(expected > data.size() ? "is cut short" : "is longer than its header says") +
           ": the counts of its header make " + number(static_cast<int64_t>(expected)) +
           " bytes, the file has " + number(data.size());
  }

  // The vocabulary: a 0-ended word for every unigram.
  const size_t words_start = data.size() - static_cast<size_t>(words_length);
  uint64_t ended = 0;
  for (size_t i = words_start; i < data.size(); ++i) ended += data[i] == '\0';
  if (ended != vocabulary || (words_length > 0 && data.back() != '\0')) {
    return "has " + number(static_cast<int64_t>(ended)) + " words in its vocabulary, not " +
           number(static_cast<int64_t>(vocabulary));
  }
  // The probability tables: numbers, every one.
  for (uint64_t i = 0; tables > 0 && i < unigrams - tables; i += 4) {
    float value = 0;
    std::memcpy(&value, data.data() + tables + i, 4);
    if (!std::isfinite(value)) return "has a probability that is not a number";
  }
  // The unigrams: numbers, and links that rise within the bigrams.
  auto unigram_link = [&](uint64_t i) {
    uint64_t link = 0;
    uint_at(data, static_cast<size_t>(unigrams + 12 * i + 8), 4, false, &link);
    return link;
  };
  const uint64_t bigrams = order > 1 ? counts[1] : 0;
  for (uint64_t i = 0; i <= vocabulary; ++i) {
    float values[2];
    std::memcpy(values, data.data() + unigrams + 12 * i, sizeof values);
    if (!std::isfinite(values[0]) || !std::isfinite(values[1])) {
      return "has a probability that is not a number";
    }
    if (order > 1 &&
        (unigram_link(i) > bigrams || (i > 0 && unigram_link(i) < unigram_link(i - 1)))) {
      return "has damaged links from its unigrams";
    }
  }
  uint64_t lists = vocabulary;  // every unigram heads a list of bigrams
  for (size_t k = 0; k < packed.size(); ++k) {
    const uint64_t next = k + 1 < packed.size() ? packed[k + 1].entries : 0;
    const int n = static_cast<int>(k) + 2;
    std::string problem;
    uint64_t reached = 0;
    if (k == 0) {
      problem = table_problem(data, packed[k], lists, unigram_link, vocabulary, next, n, &reached);
    } else {
      const packed_table& lower = packed[k - 1];
      auto lower_link = [&](uint64_t e) {
        return read_bits(data, lower, e, lower.link_offset, lower.link_bits);
      };
      problem = table_problem(data, packed[k], lists, lower_link, vocabulary, next, n, &reached);
    }
    if (!problem.empty()) return problem;
    lists = reached;
  }
  return "";
}

}  // namespace

std::string model_definition_problem(const std::string& content, model_phones* phones) {
  *phones = model_phones{};
  std::string problem;
  if (starts_with(content, "BMDF") || starts_with(content, "FDMB")) {
    problem = binary_definition_problem(content, phones);
  } else {
    problem = text_definition_problem(content, phones);
  }
  if (!problem.empty() || phones->names.size() != phones->filler.size()) *phones = model_phones{};
  return problem;
}

std::string noise_dictionary_problem(const std::string& content, const model_phones& phones) {
  if (phones.names.empty()) return "";
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    // The recogniser's comment lines.
    if (starts_with(line, "##") || starts_with(line, ";;")) continue;
    std::istringstream fields(line);
    std::string word;
    if (!(fields >> word)) continue;
    for (std::string phone; fields >> phone;) {
      bool filler = false;
      for (size_t i = 0; i < phones.names.size() && !filler; ++i) {
        filler = phones.filler[i] && phones.names[i] == phone;
      }
      if (!filler) {
        return "spells '" + word + "' with '" + phone + "', which is not a filler phone of the " +
               "acoustic model";
      }
    }
  }
  return "";
}

std::string feature_parameters_problem(const std::string& content) {
  static const char* const kNormalisations[] = {"none", "batch", "live", "current", "prior"};
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, value;
    if (!(fields >> name) || !(fields >> value)) continue;
    if (name == "-cmn") {
      bool known = false;
      for (const char* n : kNormalisations) known = known || value == n;
      if (!known) return "names an unknown cepstral normalisation '" + value + "'";
    } else if (name == "-cmninit") {
      size_t at = 0;
      while (at <= value.size()) {
        const size_t end = std::min(value.find(',', at), value.size());
        const std::string number_text = value.substr(at, end - at);
        char* stop = nullptr;
        const double v = std::strtod(number_text.c_str(), &stop);
        if (number_text.empty() || *stop != '\0' || !std::isfinite(v)) {
          return "starts its cepstral mean from '" + value + "', not numbers separated by commas";
        }
        at = end + 1;
      }
    }
  }
  return "";
}

std::string language_model_problem(const std::string& content) {
  if (!starts_with(content, kTrieMagic)) return "";
  return trie_problem(content);
}

}  // namespace pocketsphinx
}  // namespace velmora
