// A server for the length of one test: started with its arguments, and checked when the test
// ends that it still runs and its sanitizers found nothing. It runs one decoder unless the
// arguments name -t: every start proves and loads the model once per decoder, which at the
// default of four costs about twice the processor time of one, and what most tests show does
// not depend on how many decode a request.
#ifndef VELMORA_TESTS_SUPPORT_RUNNING_SERVER_H_
#define VELMORA_TESTS_SUPPORT_RUNNING_SERVER_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/server_process.h"
#include "tests/support/temp_files.h"

struct running_server {
  server_process process;
  bool started = false;
  std::string scratch;  // a folder of the test's own, removed at the end

  explicit running_server(std::vector<std::string> args, std::vector<std::string> env = {},
                          std::string prepared_scratch = "")
      : scratch(std::move(prepared_scratch)) {
    server_options options;
    const bool threads_named = std::find(args.begin(), args.end(), "-t") != args.end() ||
                               std::find(args.begin(), args.end(), "--threads") != args.end();
    if (!threads_named) options.args = {"-t", "1"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = std::move(env);
    // The port accepts once it is bound, a moment before the server has set up the rest and
    // flushed its start-up lines; its "listening" line says it has.
    started = start_server(options, process) &&
              wait_for_output(process, "velmora server listening at http://", false, 60);
  }
  ~running_server() {
    if (started) {
      EXPECT_TRUE(server_alive(process)) << server_stderr(process);
    }
    EXPECT_EQ(sanitizer_findings(process), "");
    discard_server(process);
    if (!scratch.empty()) remove_tree(scratch);
  }
};

#endif  // VELMORA_TESTS_SUPPORT_RUNNING_SERVER_H_
