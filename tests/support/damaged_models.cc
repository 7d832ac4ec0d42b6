/*
 * Builds throwaway model folders that stand on the installed US-English model through symbolic
 * links, with one part replaced by damaged content. The two makers at the end each walk a table of
 * damages: helpers alter an installed file's content in memory, make_model writes it into a new
 * folder with a manifest, and the manifest's path is paired with the error text to look for. A
 * failure travels up as an empty string and ends as an empty list, so a caller gets a whole table
 * of models or none.
 */
#include "tests/support/damaged_models.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "tests/support/temp_files.h"

namespace {

// The acoustic model lies in a subfolder also called en-us, hence the doubled name in paths below;
// the language model and dictionary lie beside that subfolder.
const std::string kInstalled = "/usr/share/pocketsphinx/model/en-us";

// A model folder under parent whose acoustic model holds damaged_content as part (none when
// part is empty), and whose language model is language_model when that is given (else the
// installed one); the manifest's path, or empty.
std::string make_model(const std::string& parent, const std::string& folder_name,
                       const std::string& part, const std::string& damaged_content,
                       const std::string& language_model = "") {
  const std::string folder = parent + "/" + folder_name;
  const std::string am = folder + "/am";
  // mkdir fails on a folder that exists, so a folder_name works once under each parent.
  if (mkdir(folder.c_str(), 0755) != 0 || mkdir(am.c_str(), 0755) != 0) return "";
  for (const std::string& name : names_in(kInstalled + "/en-us")) {
    const std::string path = am + "/" + name;
    // The damaged part is written as a file of its own, not through a link, which would overwrite
    // the installed one. A part that matches no installed name damages nothing.
    const bool made = name == part
                          ? write_file(path, damaged_content)
                          : symlink((kInstalled + "/en-us/" + name).c_str(), path.c_str()) == 0;
    if (!made) return "";
  }
  std::string lm_path = kInstalled + "/en-us.lm.bin";
  if (!language_model.empty()) {
    lm_path = "lm.bin";
    if (!write_file(folder + "/" + lm_path, language_model)) return "";
  }
  const std::string manifest = folder + "/model.bin";
  const bool written = write_file(manifest,
                                  "velmora-model 1\n"
                                  "backend = pocketsphinx\n"
                                  "language = en\n"
                                  "acoustic_model = am\n"
                                  "language_model = " +
                                      lm_path +
                                      "\n"
                                      "dictionary = " +
                                      kInstalled + "/cmudict-en-us.dict\n");
  return written ? manifest : "";
}

// The replaced stretch stops before the newline, so the following lines keep their place;
// parameters without the option get it as a last line.
std::string with_feature_type(std::string params, const std::string& type) {
  const size_t at = params.find("-feat ");
  if (at == std::string::npos) return params + "-feat " + type + "\n";
  const size_t end = params.find('\n', at);
  return params.replace(at, end == std::string::npos ? std::string::npos : end - at,
                        "-feat " + type);
}

// The installed mdef with its last senone id, the last two bytes of the file (the senone
// sequences come last), set to value.
std::string with_last_senone(std::string mdef, uint16_t value) {
  if (mdef.size() < 2) return "";
  // Low byte first: 40000 is 0x9c40, so the file then ends in 0x40 0x9c.
  mdef[mdef.size() - 2] = static_cast<char>(value & 0xff);
  mdef[mdef.size() - 1] = static_cast<char>(value >> 8);
  return mdef;
}

// The installed noise dictionary with the pronunciation of word replaced.
std::string with_pronunciation(const std::string& noisedict, const std::string& word,
                               const std::string& phone) {
  std::string out;
  size_t at = 0;
  while (at < noisedict.size()) {
    size_t end = noisedict.find('\n', at);
    if (end == std::string::npos) end = noisedict.size();
    const std::string line = noisedict.substr(at, end - at);
    // The blank after word keeps longer words with the same beginning from matching. compare clips
    // its range to the line, so a shorter line is merely unequal.
    const bool match = line.compare(0, word.size() + 1, word + " ") == 0;
    out += (match ? word + " " + phone : line) + "\n";
    at = end + 1;
  }
  return out;
}

// The installed trigram model with 100 bytes of a seeded generator written over its unigrams
// from the word "the" on. The file's layout: a 19-byte magic text, the order, three uint32
// counts, a uint32, three tables of 65536 floats, then 12 bytes per unigram in the order of
// the vocabulary that ends the file (0-ended words).
std::string with_seeded_unigram_damage(std::string lm) {
  // The first unigram is at byte 19 + 1 + 12 + 4 + 786432 = 786468. That holds for order 3, so
  // other orders are turned away below.
  const size_t unigrams = 19 + 1 + 3 * 4 + 4 + 3 * 65536 * 4;
  if (lm.size() < unigrams + 4 || lm[19] != 3) return "";
  uint32_t vocabulary = 0;
  std::memcpy(&vocabulary, lm.data() + 20, 4);
  // The vocabulary begins after a uint32 that holds its length in bytes.
  size_t start = lm.size();
  // Searches backwards for the place where the uint32 just before start equals the number of bytes
  // from start to the end. Stopping at the unigrams means that there was none.
  for (uint32_t length = 0; start > unigrams; --start) {
    std::memcpy(&length, lm.data() + start - 4, 4);
    if (length == lm.size() - start) break;
  }
  size_t index = 0;
  // The number of words passed is also the index of the unigram entry. The comparison takes in the
  // closing 0, so "then" does not pass for "the".
  for (size_t at = start; index < vocabulary && at < lm.size();
       at = lm.find('\0', at) + 1, ++index) {
    if (lm.compare(at, 4, std::string("the\0", 4)) == 0) break;
  }
  if (start == unigrams || index >= vocabulary) return "";
  // The standard fixes what mt19937 yields for a seed, so the damage is the same in every run:
  // eight entries of 12 bytes and the first four bytes of a ninth.
  std::mt19937 generator(23);
  const size_t from = unigrams + 12 * index;
  for (size_t i = 0; i < 100; ++i) lm[from + i] = static_cast<char>(generator() & 0xff);
  return lm;
}

}  // namespace

std::string make_model_with_part(const std::string& parent, const std::string& folder_name,
                                 const std::string& part, const std::string& content) {
  return make_model(parent, folder_name, part, content);
}

std::string feature_parameters_with_normalisation(const std::string& replacement) {
  const std::string params = read_file(kInstalled + "/en-us/feat.params");
  // The blank keeps -cmninit from matching.
  const size_t at = params.find("-cmn ");
  if (at == std::string::npos || (at > 0 && params[at - 1] != '\n')) return "";
  const size_t end = params.find('\n', at);
  // The old line goes together with its newline, so a replacement must end in one or the next line
  // would run on from it.
  return params.substr(0, at) + replacement +
         (end == std::string::npos ? std::string() : params.substr(end + 1));
}

std::vector<damaged_model> make_models_damaged_inside(const std::string& parent) {
  const std::string am = kInstalled + "/en-us/";
  const std::string noisedict = read_file(am + "noisedict");
  const std::string lm = read_file(kInstalled + "/en-us.lm.bin");
  // The size test before the cut of 27 * 1024 = 27648 bytes keeps the unsigned subtraction from
  // wrapping when the file is short or could not be read.
  const struct {
    const char* name;
    const char* folder;
    const char* part;
    std::string content;
    std::string language_model;
    const char* failure;
  } kinds[] = {
      {"senone id out of range", "senone-id", "mdef",
       with_last_senone(read_file(am + "mdef"), 40000), "",
       "names senone 40000 in senone sequence"},
      {"noise dictionary: [NOISE] AA", "noise-aa", "noisedict",
       with_pronunciation(noisedict, "[NOISE]", "AA"), "", "spells '[NOISE]' with 'AA'"},
      {"noise dictionary: <s> AA", "start-aa", "noisedict",
       with_pronunciation(noisedict, "<s>", "AA"), "", "spells '<s>' with 'AA'"},
      {"noise dictionary: <sil> S", "silence-s", "noisedict",
       with_pronunciation(noisedict, "<sil>", "S"), "", "spells '<sil>' with 'S'"},
      {"noise dictionary cut to <s> S", "cut-noise", "noisedict", "<s> S", "",
       "spells '<s>' with 'S'"},
      {"seeded language-model damage", "seeded-lm", "", "", with_seeded_unigram_damage(lm),
       "has damaged links from its unigrams"},
      {"language model cut short", "short-lm", "", "",
       lm.size() > 27 * 1024 ? lm.substr(0, lm.size() - 27 * 1024) : "", "is cut short"},
      {"unknown normalisation", "bogus-cmn", "feat.params",
       feature_parameters_with_normalisation("-cmn bogus\n"), "",
       "names an unknown cepstral normalisation 'bogus'"},
  };
  std::vector<damaged_model> models;
  for (const auto& kind : kinds) {
    const bool lm_fixture = kind.part[0] == '\0';
    // Stops when the damage could not be made. For a language model this matters most: make_model
    // takes an empty one as a wish for the installed file and would build a model with no damage.
    if ((lm_fixture ? kind.language_model : kind.content).empty()) return {};
    const std::string manifest =
        make_model(parent, kind.folder, kind.part, kind.content, kind.language_model);
    if (manifest.empty()) return {};
    models.push_back({kind.name, manifest, kind.failure});
  }
  return models;
}

std::vector<damaged_model> make_damaged_models(const std::string& parent) {
  const std::string am = kInstalled + "/en-us/";
  const struct {
    const char* name;
    const char* folder;
    const char* part;
    std::string content;
  } kinds[] = {
      {"mdef cut short", "short-mdef", "mdef", read_file(am + "mdef").substr(0, 5000)},
      {"unknown feature type", "bogus-feat", "feat.params",
       with_feature_type(read_file(am + "feat.params"), "bogus")},
      {"sendump cut short", "short-sendump", "sendump", read_file(am + "sendump").substr(0, 5000)},
  };
  std::vector<damaged_model> models;
  for (const auto& kind : kinds) {
    const std::string manifest = make_model(parent, kind.folder, kind.part, kind.content);
    if (manifest.empty()) return {};
    // Worked out after the folder is made, because the message for feat.params quotes the
    // manifest's path. The other texts begin inside a quoted name, as in mdef' is cut short, and
    // so match whatever path comes before it.
    const std::string failure = std::string(kind.part) == "feat.params"
                                    ? "error: the check of model '" + manifest + "' failed"
                                    : std::string(kind.part) + "' is cut short";
    models.push_back({kind.name, manifest, failure});
  }
  return models;
}
