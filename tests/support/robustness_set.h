// The robustness set as bench/robustness-set makes it: recordings that Debian ships, each as
// it is, slowed, sped up and with noise added, with what they say.
#ifndef VELMORA_TESTS_SUPPORT_ROBUSTNESS_SET_H_
#define VELMORA_TESTS_SUPPORT_ROBUSTNESS_SET_H_

#include <string>
#include <vector>

struct robustness_recording {
  std::string set;           // "clips", "sa1", "names" (and "join" with the join)
  std::string perturbation;  // "clean", "slow", "fast", "noise"
  std::string path;          // a 16 kHz mono 16-bit WAV file
  std::vector<std::string> reference;
};

// Makes the set in dir (a folder of the caller's, which it removes) with bench/robustness-set,
// and reads its list; a test failure says why when the script fails.
std::vector<robustness_recording> make_robustness_set(const std::string& dir);

#endif  // VELMORA_TESTS_SUPPORT_ROBUSTNESS_SET_H_
