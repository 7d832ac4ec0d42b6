#include "tests/support/python_client.h"

#include <unistd.h>

bool find_hub_python(std::string* python, std::string* error) {
  program_run where;
  where.args = {std::string(VELMORA_SOURCE_DIR) + "/scripts/python-env"};
  const program_result folder = run_captured(where);
  std::string venv = folder.out;
  while (!venv.empty() && venv.back() == '\n') venv.pop_back();
  *python = venv + "/bin/python";
  if (folder.exit_status != 0 || access(python->c_str(), X_OK) != 0) {
    *error = "no Python virtual environment at '" + venv + "': run scripts/install-deps";
    return false;
  }
  const program_result check = run_python(*python, "import huggingface_hub", {});
  if (check.exit_status != 0) {
    *error = "the virtual environment " + venv +
             " lacks huggingface_hub (run scripts/install-deps): " + check.err;
    return false;
  }
  return true;
}

program_result run_python(const std::string& python, const std::string& program,
                          const std::vector<std::string>& env, const std::string& input) {
  program_run run;
  run.args = {python, "-c", program};
  run.env = env;
  run.input = input;
  run.time_limit_s = 120;
  return run_captured(run);
}
