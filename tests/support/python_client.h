// The hub's own Python client (huggingface_hub, in the project's virtual environment), run by
// the tests that compare with it.
#ifndef VELMORA_TESTS_SUPPORT_PYTHON_CLIENT_H_
#define VELMORA_TESTS_SUPPORT_PYTHON_CLIENT_H_

#include <string>
#include <vector>

#include "tests/support/program_runner.h"

// The virtual environment's python, as scripts/python-env names its folder; false with the
// reason (and what to run to make it) when it or its huggingface_hub is missing.
bool find_hub_python(std::string* python, std::string* error);

// Runs a Python program with the environment's entries added or replaced ("NAME=value"; a
// "NAME=" entry makes it empty, which the hub's client reads as unset for the variables used).
program_result run_python(const std::string& python, const std::string& program,
                          const std::vector<std::string>& env, const std::string& input = "");

#endif  // VELMORA_TESTS_SUPPORT_PYTHON_CLIENT_H_
