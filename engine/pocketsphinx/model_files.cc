// The resources of a pocketsphinx model and what is checked of them before the recogniser
// reads them.
#include "engine/pocketsphinx/model_files.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/pocketsphinx/model_integrity.h"
#include "engine/regular_file.h"

namespace velmora {
namespace pocketsphinx {
namespace {

// Enough of an mdef or a sendump for its header, which is a few kB at most.
constexpr size_t kHeadBytes = 16 * 1024;

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The parts of an acoustic model folder that the recogniser reads when they are there; the
// first four it cannot do without. It opens each of them blocking, even only to see whether
// it exists, so whatever stands at those names must be a regular file or nothing.
const char* const kRequiredParts[] = {"mdef", "means", "variances", "transition_matrices"};
const char* const kOptionalParts[] = {"feat.params", "sendump", "mixture_weights",
                                      "noisedict",   "senmgau", "feature_transform"};

// The recogniser ends the whole process on some malformed model files instead of failing, so
// the formats are recognised by their first bytes before it sees them. This catches the
// wrong file named, not a damaged file of the right kind.
bool looks_like_language_model(const std::string& head) {
  return starts_with(head, "Trie Language Model") ||
         head.find("Darpa Trigram LM") != std::string::npos ||
         head.find("\\data\\") != std::string::npos;
}

bool looks_like_acoustic_part(const std::string& head, const std::string& part) {
  if (part == "mdef") return starts_with(head, "BMDF") || starts_with(head, "0.3");
  return starts_with(head, "s3\n");
}

// A little-endian or byte-swapped int32 of head at at; false when head is too short.
bool int32_at(const std::string& head, size_t at, bool swapped, int32_t* value) {
  if (at + 4 > head.size()) return false;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const uint32_t byte = static_cast<unsigned char>(head[at + (swapped ? 3 - i : i)]);
    v |= byte << (8 * i);
  }
  *value = static_cast<int32_t>(v);
  return true;
}

// The senone dump (sendump) is read whole by the recogniser without a look at its length, and
// one cut short crashes the process only when decoding happens to touch its missing part:
// its header names the sizes, so the length is checked against them. The header is a list
// of texts, each an int32 length (the trailing 0 included) and the text, ended by a length of
// 0; then the int32 counts of codewords and of senones; then, with no cluster table, one byte
// per feature stream, codeword and senone. Empty when it is whole or of a layout not known
// here (then the recogniser judges it), else why not.
std::string sendump_problem(const std::string& head, size_t size) {
  const auto int32_at = [&](size_t at, bool swapped, int32_t* value) {
    return pocketsphinx::int32_at(head, at, swapped, value);
  };
  int32_t first = 0;
  if (!int32_at(0, false, &first)) return "is cut short";
  // The first text is a few dozen bytes: a length that is not tells the byte order.
  const bool swapped = first <= 0 || first > 4096;
  int64_t features = 0;
  bool clusters = false;
  size_t at = 0;
  for (;;) {
    int32_t length = 0;
    if (!int32_at(at, swapped, &length)) return "";  // a header longer than was read
    at += 4;
    if (length == 0) break;
    if (length < 0 || at + static_cast<size_t>(length) > head.size()) return "";
    const std::string text(head.data() + at, strnlen(head.data() + at, length));
    at += static_cast<size_t>(length);
    if (starts_with(text, "feature_count ")) features = std::atoll(text.c_str() + 14);
    if (starts_with(text, "cluster_count ")) clusters = std::atoll(text.c_str() + 14) != 0;
  }
  int32_t codewords = 0;
  int32_t senones = 0;
  if (!int32_at(at, swapped, &codewords) || !int32_at(at + 4, swapped, &senones)) {
    return size < at + 8 ? "is cut short" : "";
  }
  at += 8;
  if (clusters || features <= 0 || codewords <= 0 || senones <= 0) return "";
  const uint64_t wanted = static_cast<uint64_t>(at) + static_cast<uint64_t>(features) *
                                                          static_cast<uint64_t>(codewords) *
                                                          static_cast<uint64_t>(senones);
  return size < wanted ? "is cut short" : "";
}

// Why a resource that should be a regular file is not one; empty when it is.
std::string regular_file_problem(path_kind kind) {
  switch (kind) {
    case path_kind::regular:
      return "";
    case path_kind::missing:
      return "does not exist";
    case path_kind::unreadable:
      return "cannot be read";
    case path_kind::folder:
    case path_kind::other:
      break;
  }
  return "is not a regular file";
}

// The whole of a regular file (the model's files are read whole by the recogniser as well).
path_kind read_whole(const std::string& path, std::string* content) {
  content->clear();
  size_t size = 0;
  const path_kind kind = open_and_read_start(path, 0, nullptr, &size);
  if (kind != path_kind::regular || size == 0) return kind;
  return open_and_read_start(path, size, content);
}

bool check_acoustic_model(const std::string& folder, std::string* error) {
  switch (open_and_read_start(folder, 0, nullptr)) {
    case path_kind::folder:
      break;
    case path_kind::missing:
      *error = "acoustic model folder '" + folder + "' does not exist";
      return false;
    default:
      *error = "acoustic model folder '" + folder + "' is not a folder";
      return false;
  }
  std::string head;
  for (const char* part : kRequiredParts) {
    const std::string path = folder + "/" + part;
    size_t size = 0;
    const path_kind kind = open_and_read_start(path, kHeadBytes, &head, &size);
    if (kind == path_kind::missing) {
      *error = "acoustic model folder '" + folder + "' has no '" + part + "' file";
      return false;
    }
    if (kind != path_kind::regular) {
      *error = "acoustic model file '" + path + "' " + regular_file_problem(kind);
      return false;
    }
    if (!looks_like_acoustic_part(head, part)) {
      *error = "acoustic model file '" + path + "' is not in a known format";
      return false;
    }
  }
  // The model definition, whole: its phones judge the noise dictionary.
  const std::string mdef_path = folder + "/mdef";
  std::string content;
  read_whole(mdef_path, &content);
  model_phones phones;
  std::string problem = model_definition_problem(content, &phones);
  if (!problem.empty()) {
    *error = "acoustic model file '" + mdef_path + "' " + problem;
    return false;
  }
  for (const char* part : kOptionalParts) {
    const std::string path = folder + "/" + part;
    size_t size = 0;
    const path_kind kind = open_and_read_start(path, kHeadBytes, &head, &size);
    if (kind != path_kind::missing && kind != path_kind::regular) {
      *error = "acoustic model file '" + path + "' " + regular_file_problem(kind);
      return false;
    }
    if (kind == path_kind::regular && std::string(part) == "sendump") {
      problem = sendump_problem(head, size);
    } else if (kind == path_kind::regular && std::string(part) == "noisedict") {
      read_whole(path, &content);
      problem = noise_dictionary_problem(content, phones);
    } else if (kind == path_kind::regular && std::string(part) == "feat.params") {
      read_whole(path, &content);
      problem = feature_parameters_problem(content);
    }
    if (!problem.empty()) {
      *error = "acoustic model file '" + path + "' " + problem;
      return false;
    }
  }
  return true;
}

// The resources exist, are regular files (or, for the acoustic model, a folder of them) and
// start the way their formats do.
bool check_resources(const model_files& m, std::string* error) {
  if (!check_acoustic_model(m.acoustic_model, error)) return false;
  std::string head;
  path_kind kind = open_and_read_start(m.language_model, 4096, &head);
  if (kind != path_kind::regular) {
    *error = "language model '" + m.language_model + "' " + regular_file_problem(kind);
    return false;
  }
  if (!looks_like_language_model(head)) {
    *error = "language model '" + m.language_model + "' is not an ARPA, DMP or binary n-gram model";
    return false;
  }
  std::string content;
  if (starts_with(head, "Trie Language Model")) read_whole(m.language_model, &content);
  const std::string problem = language_model_problem(content);
  if (!problem.empty()) {
    *error = "language model '" + m.language_model + "' " + problem;
    return false;
  }
  kind = open_and_read_start(m.dictionary, 0, nullptr);
  if (kind != path_kind::regular) {
    *error = "dictionary '" + m.dictionary + "' " + regular_file_problem(kind);
    return false;
  }
  return true;
}

}  // namespace

const char* const kResourceKeys[] = {"acoustic_model", "language_model", "dictionary", nullptr};

model_files files_of(const model_manifest& manifest) {
  model_files f;
  const auto path = [&](const char* key) {
    const auto it = manifest.resources.find(key);
    return it != manifest.resources.end() ? it->second : std::string();
  };
  f.acoustic_model = path("acoustic_model");
  f.language_model = path("language_model");
  f.dictionary = path("dictionary");
  return f;
}

bool check_model_files(const model_manifest& manifest, std::string* error) {
  return check_resources(files_of(manifest), error);
}

}  // namespace pocketsphinx
}  // namespace velmora
