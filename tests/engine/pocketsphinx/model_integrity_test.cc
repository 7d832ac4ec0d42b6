// The checks of a model's files before the recogniser reads them: Debian's models pass whole,
// and each kind of damage inside a file of the right kind and length is named.
#include "engine/pocketsphinx/model_integrity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/temp_files.h"

namespace {

using velmora::pocketsphinx::feature_parameters_problem;
using velmora::pocketsphinx::language_model_problem;
using velmora::pocketsphinx::model_definition_problem;
using velmora::pocketsphinx::model_phones;
using velmora::pocketsphinx::noise_dictionary_problem;

// Passes whole file contents as strings to the checks, which answer with an empty string for a
// sound file and otherwise with a phrase that says what is wrong. The model definition check also
// fills a model_phones, which the noise dictionary check needs, so it has to run first. Damaged
// inputs are copies of the installed files, cut or overwritten at offsets worked out from the
// format's layout. The expected phrases quote counts from those very files, so another edition of
// the models would need other numbers.
const std::string kModel = "/usr/share/pocketsphinx/model/en-us/";
const std::string kTestData = "/usr/share/pocketsphinx/test/data/";

std::vector<std::string> fillers_of(const model_phones& phones) {
  std::vector<std::string> fillers;
  for (size_t i = 0; i < phones.names.size(); ++i) {
    if (phones.filler[i]) fillers.push_back(phones.names[i]);
  }
  return fillers;
}

// Writes the lowest byte first, whatever the host's byte order: 5126, which is 0x1406, becomes 06
// 14 in two bytes. It overwrites in place and does not grow data, so at + bytes must lie within
// it.
void put_uint(std::string& data, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) data[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Goes through memcpy because at need not be aligned for a uint32_t. The bytes are read in the
// host's order, which matches put_uint on a little-endian machine.
uint32_t uint32_at(const std::string& data, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, data.data() + at, 4);
  return v;
}

TEST(ModelIntegrity, DebiansModelDefinitionsPassAndNameTheirFillers) {
  const struct {
    std::string path;
    size_t phones;
    std::vector<std::string> fillers;
  } cases[] = {
      {kModel + "en-us/mdef", 42, {"+NSN+", "+SPN+", "SIL"}},  // binary
      {kTestData + "tidigits/hmm/mdef", 0, {"SIL"}},           // binary, another model
      {kTestData + "an4_ci_cont/mdef", 34, {"SIL"}},           // text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string content = read_file(c.path);
    ASSERT_FALSE(content.empty());
    model_phones phones;
    EXPECT_EQ(model_definition_problem(content, &phones), "");
    // 0 in the table means that the number of phones is not checked for that model.
    if (c.phones > 0) {
      EXPECT_EQ(phones.names.size(), c.phones);
    }
    EXPECT_EQ(fillers_of(phones), c.fillers);
  }
  model_phones phones;
  model_definition_problem(read_file(kModel + "en-us/mdef"), &phones);
  EXPECT_EQ(noise_dictionary_problem(read_file(kModel + "en-us/noisedict"), phones), "");
  model_definition_problem(read_file(kTestData + "an4_ci_cont/mdef"), &phones);
  EXPECT_EQ(noise_dictionary_problem(read_file(kTestData + "an4_ci_cont/noisedict"), phones), "");
}

// The binary mdef's layout, for placing damage: the offsets of its counts, phone table and
// senone sequences.
struct mdef_layout {
  size_t counts = 0;
  size_t phones = 0;
  size_t sequences = 0;  // the int32 count of entries; the uint16 ids follow
};

mdef_layout layout_of(const std::string& mdef) {
  mdef_layout m;
  // A text whose length is stored at byte 8 follows the first 12 bytes. Nothing here checks
  // bounds, so mdef must be an undamaged binary file.
  m.counts = 12 + uint32_at(mdef, 8);
  size_t at = m.counts + 40;
  const size_t names = at;
  for (uint32_t i = 0; i < uint32_at(mdef, m.counts); ++i) at = mdef.find('\0', at) + 1;
  // The names are NUL-terminated strings, padded to a multiple of four bytes counted from the
  // first: 129 bytes of names would take (129 + 3) / 4 * 4 = 132.
  at = names + (at - names + 3) / 4 * 4;
  // Context-tree nodes take 8 bytes each and come between the names and the phones, so the last
  // node starts at phones - 8.
  m.phones = at + 8 * uint32_at(mdef, m.counts + 32);
  m.sequences = m.phones + 12 * uint32_at(mdef, m.counts + 4);
  return m;
}

TEST(ModelIntegrity, DamagedModelDefinitionsAreNamed) {
  const std::string mdef = read_file(kModel + "en-us/mdef");
  ASSERT_FALSE(mdef.empty());
  const mdef_layout m = layout_of(mdef);
  auto changed = [&](size_t at, uint64_t value, int bytes) {
    std::string damaged = mdef;
    put_uint(damaged, at, value, bytes);
    return damaged;
  };
  // The bad values sit just past a limit where possible: ids run from 0 to 5125, so 5126 is the
  // first wrong senone, and 29324 the first wrong sequence. Phone 100 starts 12 * 100 bytes into
  // its table. The expected 87972 entries are 29324 sequences of three ids.
  const struct {
    const char* name;
    std::string content;
    std::string problem;
  } cases[] = {
      {"the last senone id out of range", changed(mdef.size() - 2, 40000, 2),
       "names senone 40000 in senone sequence 29323, beyond its 5126 senones"},
      {"the first senone id out of range", changed(m.sequences + 4, 5126, 2),
       "names senone 5126 in senone sequence 0, beyond its 5126 senones"},
      {"a phone's senone sequence out of range", changed(m.phones + 12 * 100, 29324, 4),
       "names senone sequence 29324 for phone 100, beyond its 29324 sequences"},
      {"a phone's transition matrix out of range", changed(m.phones + 12 * 100 + 4, 99, 4),
       "names transition matrix 99 for phone 100, beyond its 42 matrices"},
      {"a phone's context out of range", changed(m.phones + 12 * 100 + 9, 200, 1),
       "gives phone 100 a context beyond its base phones"},
      {"a context-tree link out of range", changed(m.phones - 8 + 4, 1u << 30, 4),
       "has context-tree node 142107 pointing beyond its tables"},
      {"a wrong count of sequence entries", changed(m.sequences, 12, 4),
       "lists 12 senone-sequence entries, not the 87972 of its counts"},
      {"cut in its senone sequences", mdef.substr(0, mdef.size() - 100), "is cut short"},
      {"cut in its header", mdef.substr(0, 20), "is cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_phones phones;
    EXPECT_EQ(model_definition_problem(c.content, &phones), c.problem);
    // A refused definition must leave no phones behind, not even those read before the damage.
    EXPECT_TRUE(phones.names.empty());
  }
}

TEST(ModelIntegrity, NoiseDictionariesMaySpellWithFillersOnly) {
  // This must succeed for the cases below to mean anything, because with an empty set of phones
  // the noise dictionary check accepts every spelling.
  model_phones phones;
  ASSERT_EQ(model_definition_problem(read_file(kModel + "en-us/mdef"), &phones), "");
  // Comment lines may mention AA, and a tab separates as well as a space. The refused cases cover
  // a last line without a newline, a bad phone after a good one, and S, which must not pass as the
  // beginning of SIL.
  const struct {
    const char* content;
    const char* problem;
  } cases[] = {
      {"<s> SIL\n</s> SIL\n<sil> SIL\n[NOISE] +NSN+\n", ""},
      {"## a comment AA\n;; another AA\n\n<sil>\tSIL SIL\n", ""},
      {"<s> SIL\n[NOISE] AA\n",
       "spells '[NOISE]' with 'AA', which is not a filler phone of the acoustic model"},
      {"<s> S", "spells '<s>' with 'S', which is not a filler phone of the acoustic model"},
      {"<sil> SIL S\n",
       "spells '<sil>' with 'S', which is not a filler phone of the acoustic model"},
      {"[COUGH] +COUGH+\n",
       "spells '[COUGH]' with '+COUGH+', which is not a filler phone of the acoustic model"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noise_dictionary_problem(c.content, phones), c.problem) << c.content;
  }
  // Without phones to judge by, nothing is judged.
  EXPECT_EQ(noise_dictionary_problem("[NOISE] AA\n", model_phones{}), "");
}

// What the running mean of a live decoder reads of feat.params: a normalisation the
// recogniser knows (it ends its process on another) and a starting mean of numbers. A file
// that names neither is whole: the live decoder keeps a mean of its own then.
TEST(ModelIntegrity, FeatureParametersNameANormalisationAndAMeanThatTheRecogniserReads) {
  const std::string installed = read_file(kModel + "en-us/feat.params");
  ASSERT_NE(installed.find("-cmn batch"), std::string::npos);
  // Names are compared with their case, so BATCH is refused where batch passes. An empty place
  // between commas is refused, and so is nan, although C's number parsing accepts that word.
  const struct {
    std::string content;
    const char* problem;
  } cases[] = {
      {installed, ""},
      {"-feat 1s_c_d_dd\n-lowerf 130\n", ""},  // neither line: the decoder's own mean
      {"-cmn none\n-cmninit 40,3,-1\n", ""},
      {"-cmn current\n-cmn prior\n-cmn live\n", ""},
      {"-cmn bogus\n", "names an unknown cepstral normalisation 'bogus'"},
      {"-cmn BATCH\n", "names an unknown cepstral normalisation 'BATCH'"},
      {"-cmninit 41.0,,3\n",
       "starts its cepstral mean from '41.0,,3', not numbers separated by commas"},
      {"-cmninit 41.0,x\n",
       "starts its cepstral mean from '41.0,x', not numbers separated by commas"},
      {"-cmninit nan\n", "starts its cepstral mean from 'nan', not numbers separated by commas"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feature_parameters_problem(c.content), c.problem) << c.content;
  }
}

TEST(ModelIntegrity, DebiansLanguageModelsPass) {
  for (const std::string& path :
       {kModel + "en-us.lm.bin", kModel + "en-us-phone.lm.bin", kTestData + "turtle.lm.bin"}) {
    SCOPED_TRACE(path);
    const std::string content = read_file(path);
    // A file that could not be read must stop the test here, because the check returns no problem
    // for empty content.
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(language_model_problem(content), "");
  }
  // Formats that the recogniser parses itself are not judged here.
  EXPECT_EQ(language_model_problem("\\data\\\nngram 1=2\n"), "");
  EXPECT_EQ(language_model_problem(""), "");
}

TEST(ModelIntegrity, DamagedLanguageModelsAreNamed) {
  const std::string lm = read_file(kModel + "en-us.lm.bin");
  ASSERT_GT(lm.size(), 2000000u);
  // The trigram model's layout: header (36 bytes with the quantisation kind), three tables of
  // 65536 floats, 12 bytes a unigram (72547 and one), then the bit-packed bigrams.
  const size_t tables = 36;
  // The tables take 3 * 65536 * 4 = 786432 bytes, so the unigrams start at 786468; 72548 * 12 =
  // 870576 bytes later, at 1657044, come the bigrams.
  const size_t unigrams = tables + 3 * 65536 * 4;
  const size_t bigrams = unigrams + 72548 * 12;
  auto changed = [&](size_t at, const std::string& bytes) {
    std::string damaged = lm;
    // As many bytes are replaced as are put in, so the length still fits the header and the checks
    // behind the length check are reached.
    damaged.replace(at, bytes.size(), bytes);
    return damaged;
  };
  std::string nan(4, '\0');
  const float not_a_number = std::nanf("");
  std::memcpy(&nan[0], &not_a_number, 4);
  std::string link(4, '\0');
  put_uint(link, 0, 5000000, 4);
  // Cutting 27 * 1024 = 27648 bytes off 27114385 leaves the 27086737 of the first message. The
  // raised count is written with an explicit length of 4, as its last byte is zero. The final case
  // swaps the closing NUL for a letter: the length stays right, but one word no longer ends.
  const struct {
    const char* name;
    std::string content;
    std::string problem;
  } cases[] = {
      {"cut short", lm.substr(0, lm.size() - 27 * 1024),
       "is cut short: the counts of its header make 27114385 bytes, the file has 27086737"},
      {"a byte too long", lm + '\0',
       "is longer than its header says: the counts of its header make 27114385 bytes, the file "
       "has 27114386"},
      {"a count too large", changed(24, std::string("\xff\xff\xff\x00", 4)),
       "is cut short: the counts of its header make more than its 27114385 bytes"},
      {"a probability that is no number", changed(tables + 400, nan),
       "has a probability that is not a number"},
      {"a unigram's link out of range", changed(unigrams + 12 * 65038 + 8, link),
       "has damaged links from its unigrams"},
      {"bigram links overwritten", changed(bigrams + 1000000, std::string(100, '\xff')),
       "has damaged links among its 2-grams"},
      {"a vocabulary without its last end", lm.substr(0, lm.size() - 1) + 'x',
       "has 72546 words in its vocabulary, not 72547"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(language_model_problem(c.content), c.problem);
  }
}

}  // namespace
