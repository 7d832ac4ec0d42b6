// What the benchmark programs share in reading their recordings, scoring the words they
// recognise and writing them out, so that every table counts words wrong the same way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <utility>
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

// "rate (errors)": the word error rate in % with the words wrong in brackets; "-" for no words
// (a pooled row whose every set was left out), which has no rate.
std::string rate(const tally& t);

// The rows of a table of words wrong, each a set and a perturbation: in the order the list
// first names them, then every perturbation pooled over the sets, then everything ("all");
// with one tally per column (a configuration or a model) of each row, no words in a pooled row
// that only sets left out of the pooling would have filled.
using row_key = std::pair<std::string, std::string>;
struct word_table {
  std::vector<row_key> rows;
  std::map<row_key, std::vector<tally>> tallies;
};

// Recordings have a set, a perturbation and reference words; words(column, k) gives a column's
// words of recording k. The sets named in unpooled keep their own rows only.
template <class Recording, class Words>
word_table pool_word_errors(const std::vector<Recording>& recordings, size_t columns,
                            const std::vector<std::string>& unpooled, Words words) {
  word_table table;
  std::vector<std::string> perturbations;
  for (size_t k = 0; k < recordings.size(); ++k) {
    const Recording& r = recordings[k];
    const row_key own(r.set, r.perturbation);
    if (std::find(table.rows.begin(), table.rows.end(), own) == table.rows.end()) {
      table.rows.push_back(own);
    }
    if (std::find(perturbations.begin(), perturbations.end(), r.perturbation) ==
        perturbations.end()) {
      perturbations.push_back(r.perturbation);
    }
    std::vector<row_key> keys = {own};
    if (std::find(unpooled.begin(), unpooled.end(), r.set) == unpooled.end()) {
      keys.emplace_back("all", r.perturbation);
      keys.emplace_back("all", "all");
    }
    for (const row_key& key : keys) {
      std::vector<tally>& t = table.tallies[key];
      t.resize(columns);
      for (size_t c = 0; c < columns; ++c) {
        t[c].errors += word_errors(r.reference, words(c, k));
        t[c].words += r.reference.size();
      }
    }
  }
  for (const std::string& p : perturbations) table.rows.emplace_back("all", p);
  table.rows.emplace_back("all", "all");
  for (const row_key& row : table.rows) table.tallies[row].resize(columns);
  return table;
}

// Writes every transcript to path, a line per column and recording, tab-separated: the column's
// name, the recording's set, perturbation and path, its words wrong, and its words, each
// followed by a blank. Columns have a name; recordings a set, a perturbation, a path and
// reference words; hypotheses[column][recording] holds the words. False when the file cannot
// be written.
template <class Column, class Recording>
bool write_hypotheses(const std::string& path, const std::vector<Column>& columns,
                      const std::vector<Recording>& recordings,
                      const std::vector<std::vector<std::vector<std::string>>>& hypotheses) {
  std::ofstream out(path);
  for (size_t c = 0; c < columns.size(); ++c) {
    for (size_t k = 0; k < recordings.size(); ++k) {
      const Recording& r = recordings[k];
      out << columns[c].name << '\t' << r.set << '\t' << r.perturbation << '\t' << r.path << '\t'
          << word_errors(r.reference, hypotheses[c][k]) << '\t';
      for (const std::string& w : hypotheses[c][k]) out << w << ' ';
      out << '\n';
    }
  }
  out.close();
  return !out.fail();
}

}  // namespace velmora::bench
