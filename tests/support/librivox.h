// The LibriVox recordings of Debian's pocketsphinx-testdata and their reference transcripts.
#ifndef VELMORA_TESTS_SUPPORT_LIBRIVOX_H_
#define VELMORA_TESTS_SUPPORT_LIBRIVOX_H_

#include <cstddef>
#include <string>
#include <vector>

struct librivox_clip {
  std::string id;          // e.g. "sense_and_sensibility_01_austen_64kb-0880"
  std::string path;        // the 16 kHz mono 16-bit WAV file
  std::string transcript;  // lower-case words separated by single blanks
};

// A 16 kHz mono WAV image of every clip in turn, each followed by 0.8 s of silence (the pause
// of a reader between sentences), the round repeated until the whole lasts min_seconds or more:
// long speech that the engine splits at its pauses. Empty when the clips are missing.
std::string librivox_join(double min_seconds);

// Folder of the recordings.
std::string librivox_dir();

// Every clip listed in the folder's "transcription" file, in its order; empty when the
// package is not installed.
std::vector<librivox_clip> librivox_clips();

// The clip with this id suffix (such as "0880"); aborts the test program when it is missing.
librivox_clip librivox_clip_named(const std::string& suffix);

// The words of a text: runs of letters and apostrophes, lower-cased. Punctuation, blanks,
// timestamps and markup between words are dropped.
std::vector<std::string> words_of(const std::string& text);

// Share of the reference words, in [0, 1], that the hypothesis reproduces in order (longest
// common subsequence over the reference length). 1 for an empty reference.
double word_match_ratio(const std::vector<std::string>& reference,
                        const std::vector<std::string>& hypothesis);

// Word-level edit distance (substitutions, insertions and deletions).
size_t word_errors(const std::vector<std::string>& reference,
                   const std::vector<std::string>& hypothesis);

#endif  // VELMORA_TESTS_SUPPORT_LIBRIVOX_H_
