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

// Makes the three in folders under parent: an mdef cut after 5000 bytes (the recogniser
// crashes loading it), a feat.params naming the feature type "bogus" (it ends the process
// with status 1), both found out only by trying them in a process of their own; and a sendump
// cut after 5000 bytes (it loaded, and decoding crashed), which the engine finds by its
// length. Empty when a folder could not be made.
std::vector<damaged_model> make_damaged_models(const std::string& parent);

#endif  // VELMORA_TESTS_SUPPORT_DAMAGED_MODELS_H_
