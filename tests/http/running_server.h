// A server for the length of one test: started with its arguments, and checked when the test
// ends that it still runs and its sanitizers found nothing.
#ifndef VELMORA_TESTS_HTTP_RUNNING_SERVER_H_
#define VELMORA_TESTS_HTTP_RUNNING_SERVER_H_

#include <gtest/gtest.h>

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
    options.args = std::move(args);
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

#endif  // VELMORA_TESTS_HTTP_RUNNING_SERVER_H_
