// Models that the recogniser cannot survive, made at test time from Debian's US-English model:
// each a folder with a manifest and an acoustic model folder in which one file is damaged,
// the other parts being links to the installed ones. Each ended a server that loaded it.
#ifndef VELMORA_TESTS_SUPPORT_DAMAGED_MODELS_H_
#define VELMORA_TESTS_SUPPORT_DAMAGED_MODELS_H_

#include <string>
#include <vector>

struct damaged_model {
  std::string name;      // what is damaged
  std::string manifest;  // path of the model file to load
  std::string failure;   // part of the line on standard error that a server prints for it
};

// Makes the three in folders under parent: a feat.params naming the feature type "bogus" (the
// recogniser ends the process with status 1), found out only by trying it in a process of its
// own; an mdef cut after 5000 bytes and a sendump cut after 5000 bytes (the recogniser
// crashed loading them or decoding with them, or not, depending on what lay beyond their
// end), which the engine finds by their lengths. Empty when a folder could not be made.
std::vector<damaged_model> make_damaged_models(const std::string& parent);

#endif  // VELMORA_TESTS_SUPPORT_DAMAGED_MODELS_H_
