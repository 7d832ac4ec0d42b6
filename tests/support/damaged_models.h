// Models that the recogniser cannot survive, made at test time from Debian's US-English model:
// each a folder with a manifest and an acoustic model folder in which one file is damaged,
// the other parts being links to the installed ones. Each passes the engine's own checks
// (the files are of the right kind), and each ended a server that loaded it.
#ifndef VELMORA_TESTS_SUPPORT_DAMAGED_MODELS_H_
#define VELMORA_TESTS_SUPPORT_DAMAGED_MODELS_H_

#include <string>
#include <vector>

struct damaged_model {
  std::string name;      // what is damaged
  std::string manifest;  // path of the model file to load
};

// Makes the three in folders under parent: an mdef cut after 5000 bytes (the recogniser
// crashes loading it), a feat.params naming the feature type "bogus" (it ends the process
// with status 1), a sendump cut after 5000 bytes (it loads, and decoding crashes). Empty when
// a folder could not be made.
std::vector<damaged_model> make_damaged_models(const std::string& parent);

#endif  // VELMORA_TESTS_SUPPORT_DAMAGED_MODELS_H_
