/*
 * Turns a model path and the server's context parameters into a command line for the checker, runs
 * it as a child process, and reduces the outcome to a bool. A failure also leaves one escaped line
 * on standard error, chosen by how the child ended.
 */
#include "server/model_check/model_proof.h"

#include <cstdio>
#include <vector>

#include "audio/conversion.h"
#include "console/console_lines.h"
#include "console/escaped_text.h"

namespace {

std::vector<std::string> checker_arguments(const std::string& checker,
                                           const std::string& model_path,
                                           const velmora_context_params& params, bool debug) {
  std::vector<std::string> args = {checker};
  if (!params.gpu) args.push_back("--no-gpu");
  if (params.flash_attention) args.push_back("--flash-attn");
  if (params.dtw_timestamps) args.push_back("--dtw-timestamps");
  // Passed even at its default; the checker takes the next argument as the number unseen, so a
  // negative one is not mistaken for an option.
  args.push_back("--dtw-heads-preset");
  args.push_back(std::to_string(params.dtw_heads_preset));
  // The checker loads as many decoders as the server will, on threads as the server does.
  if (params.n_decoders > 1) {
    args.push_back("--decoders");
    args.push_back(std::to_string(params.n_decoders));
  }
  if (debug) args.push_back("--debug");
  // Must stay second to last: the checker accepts "--" only with exactly one argument after it,
  // and so takes a path such as "-x.bin" as the model.
  args.push_back("--");
  args.push_back(model_path);
  return args;
}

void report(const std::string& line) { print_err("%s\n", escaped_text(line).c_str()); }

}  // namespace

bool run_model_check(const std::string& checker, const std::string& model_path,
                     const velmora_context_params& params, int time_limit_s, bool debug) {
  const std::string quoted = "'" + model_path + "'";
  if (checker.empty()) {
    report("error: velmora-model-check not found beside the server; cannot prove model " + quoted);
    return false;
  }
  run_options options;
  options.time_limit_ms = time_limit_s * 1000;
  options.echo_output = debug;
  const run_outcome outcome =
      run_program(checker_arguments(checker, model_path, params, debug), options);
  if (outcome.succeeded) return true;
  const std::string& said = outcome.closing_lines;
  // Tested before the text, since a checker killed at the limit may already have written lines
  // that do not explain the failure.
  if (outcome.timed_out) {
    report("error: the check of model " + quoted + " did not end within " +
           std::to_string(time_limit_s) + " s");
  } else if (said.compare(0, 7, "velmora") == 0) {
    report(said);  // the engine's own line, naming the problem
  } else {
    report("error: the check of model " + quoted + " failed" + (said.empty() ? "" : ": " + said));
  }
  return false;
}
