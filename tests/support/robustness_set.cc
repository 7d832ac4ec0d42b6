/*
 * Runs the set-making script on the caller's folder, then reads back the list the script leaves
 * there and turns each well-formed line into one recording.
 */
#include "tests/support/robustness_set.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/librivox.h"
#include "tests/support/program_runner.h"
#include "tests/support/temp_files.h"

std::vector<robustness_recording> make_robustness_set(const std::string& dir) {
  program_run run;
  run.args = {std::string(VELMORA_SOURCE_DIR) + "/bench/robustness-set", dir};
  const program_result made = run_captured(run);
  EXPECT_EQ(made.exit_status, 0) << made.err;
  // One recording a line: set, perturbation, file, reference words, tab-separated.
  std::vector<robustness_recording> out;
  std::istringstream list(read_file(dir + "/list"));
  for (std::string line; std::getline(list, line);) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    // A line without exactly four fields is left out. std::getline yields no field after a
    // trailing tab, so an empty last column makes three.
    if (fields.size() == 4) out.push_back({fields[0], fields[1], fields[2], words_of(fields[3])});
  }
  return out;
}
