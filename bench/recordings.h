// What the benchmark programs share in reading their recordings and scoring the words they
// recognise, so that every table counts words wrong the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::bench {

// The parts of a line between separators; a list line of bench/robustness-set is split at tabs.
std::vector<std::string> split(const std::string& text, char separator);

// The words of a text as the references are written: separated by white space.
std::vector<std::string> words_of(const std::string& text);

// Words substituted, left out and put in: the edit distance of two word sequences, as NIST's
// sclite counts them.
size_t word_errors(const std::vector<std::string>& ref, const std::vector<std::string>& hyp);

// Processor seconds of the calling thread, so that jobs side by side do not time each other.
double thread_seconds();

// A 16 kHz mono recording as 16-bit samples; false when it cannot be read or is of another form.
bool read_pcm16(const std::string& path, std::vector<int16_t>* pcm);

// A 16 kHz mono recording as floats in [-1, 1], as a caller hands them to the engine; false
// when it cannot be read or is of another form.
bool read_float_samples(const std::string& path, std::vector<float>* samples);

// Words wrong against words of the reference, summed over recordings.
struct tally {
  size_t errors = 0;
  size_t words = 0;
};

// "rate (errors)": the word error rate in % with the words wrong in brackets.
std::string rate(const tally& t);

}  // namespace velmora::bench
