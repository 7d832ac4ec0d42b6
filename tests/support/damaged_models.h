// Models that the recogniser cannot survive, made at test time from Debian's US-English model:
// each a folder with a manifest and an acoustic model folder in which one file is damaged,
// the other parts being links to the installed ones. Each ended a server that loaded it.
#ifndef VELMORA_TESTS_SUPPORT_DAMAGED_MODELS_H_
#define VELMORA_TESTS_SUPPORT_DAMAGED_MODELS_H_

#include <string>
#include <vector>

// A model folder under parent (folder_name) like Debian's US-English model, but for the file
// part of its acoustic model, which holds content; the manifest's path, or empty when the
// folder could not be made.
std::string make_model_with_part(const std::string& parent, const std::string& folder_name,
                                 const std::string& part, const std::string& content);

// Debian's feat.params with its normalisation line ("-cmn batch") replaced by replacement (a
// whole line, or "" to leave it out); its starting mean (-cmninit) stays. Empty when the
// installed file has no such line.
std::string feature_parameters_with_normalisation(const std::string& replacement);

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

// Models damaged inside files of the right kind and length, which a proof that loaded one
// decoder on its main thread and decoded a second of a vowel passed, in folders under parent;
// a server then crashed, aborted or answered nonsense with each:
//   - "senone id out of range": the mdef's last senone id set to 40000 (of 5126); a server
//     with -t 2 or more crashed loading it, at start and on /load;
//   - "noise dictionary ...": the noisedict spelling a filler with a speech phone ("[NOISE] AA",
//     "<s> AA", "<sil> S", or the file cut to "<s> S"); loaded, and a transcription of the
//     LibriVox clip 0880 aborted the server;
//   - "seeded language-model damage": 100 bytes of a seeded generator written over the
//     unigrams of the language model from "the" on; a server started with it crashed at its
//     first transcription, one that reloaded it answered with other words;
//   - "language model cut short": without its last 27 kB; loaded, and answered nonsense;
//   - "unknown normalisation": feat.params's "-cmn batch" made "-cmn bogus"; the recogniser
//     ends its process on a normalisation it does not know, when it loads a decoder.
// failure is the part of the line that names the problem. Empty when a folder could not be
// made.
std::vector<damaged_model> make_models_damaged_inside(const std::string& parent);

#endif  // VELMORA_TESTS_SUPPORT_DAMAGED_MODELS_H_
