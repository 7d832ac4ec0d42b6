// Start-up as a user meets it: the real binary, its exit statuses and messages, and the
// listener with its default headers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "tests/support/damaged_models.h"
#include "tests/support/program_runner.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_files.h"

namespace {

const char kUsageHeader[] = "\nusage: ";

program_result run_server_binary(std::vector<std::string> args, std::vector<std::string> env = {}) {
  program_run run;
  run.args = {server_binary_path()};
  run.args.insert(run.args.end(), args.begin(), args.end());
  run.env = std::move(env);
  run.working_dir = source_dir();
  run.time_limit_s = 120;
  return run_captured(run);
}

struct exit_case {
  std::vector<std::string> args;
  int status;
  std::string err_start;      // what standard error starts with
  bool usage;                 // whether the usage text follows
  std::string err_also = "";  // a further line that standard error holds
  bool one_line = false;      // whether standard error is that one first line alone
};

TEST(Startup, FailuresEndWithTheirStatus) {
  // A model path that cannot load shows that the checks before loading come first: each of
  // those ends with its own status, not with the model's 3.
  const std::string no_model = "no/such/model.bin";
  const exit_case cases[] = {
      {{"-h"}, 0, kUsageHeader, true},
      {{"-t", "8", "--help"},
       0,
       kUsageHeader,
       true,
       "  -t N,      --threads N         [8      ] number of threads to use during computation\n"},
      {{"--threads=8"}, 0, "error: unknown argument: --threads=8\n", true},
      {{"-t"}, 1, "error: missing value for option '-t'\n", true},
      {{"--port", "http"}, 1, "error: invalid value 'http' for option '--port'\n", true},
      {{"-m", no_model, "--port", "99999"},
       1,
       "error: invalid value '99999' for option '--port'\n",
       true},
      {{"-m", no_model, "--port", "0"}, 1, "error: invalid value '0' for option '--port'\n", true},
      // A route that is no regular expression: one line, before any model is loaded.
      {{"-m", no_model, "--request-path", "/v1("},
       1,
       "error: invalid value '/v1(' for option '--request-path' (routes are regular "
       "expressions): ",
       false,
       "",
       true},
      {{"-m", no_model, "--request-path", "/v1", "--inference-path", "/audio/[x"},
       1,
       "error: invalid value '/audio/[x' for option '--inference-path' (routes are regular "
       "expressions): ",
       false,
       "",
       true},
      {{"-m", no_model, "-l", "xx"}, 0, "error: unknown language 'xx'\n", true},
      {{"-m", no_model, "-l", "xx", "-di", "-tdrz"}, 0, "error: unknown language 'xx'\n", true},
      {{"-m", no_model, "-di", "-tdrz"},
       0,
       "error: cannot use both --diarize and --tinydiarize\n",
       true},
      {{"-m", no_model, "-dtw", "Large.v3"}, 3, "error: unknown DTW preset 'Large.v3'\n", false},
      {{"-m", no_model, "--dtw", "large"}, 3, "error: unknown DTW preset 'large'\n", false},
  };
  for (const exit_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const program_result result = run_server_binary(c.args);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(result.err.rfind(c.err_start, 0), 0u) << result.err;
    EXPECT_EQ(result.err.find("usage: ") != std::string::npos, c.usage);
    EXPECT_NE(result.err.find(c.err_also), std::string::npos) << result.err;
    if (c.one_line) {
      EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    }
    EXPECT_EQ(result.out, "");
  }
}

TEST(Startup, UnloadableModelEndsWithThree) {
  const std::string dir = make_temp_dir("velmora-startup-");
  ASSERT_TRUE(write_file(dir + "/garbage.bin", std::string("\x7f\x45LF\x02\x01\0\0", 8)));
  struct model_case {
    std::string model;
    std::string err_also;  // what the line before the last one holds
  };
  std::vector<model_case> cases = {
      {"no/such/model.bin", "'no/such/model.bin' does not exist"},
      {dir + "/garbage.bin", "not a velmora model manifest"},
      {dir, "is a directory"},
  };
  // Models that crash or end the process that loads them: their proof fails instead.
  for (const damaged_model& damaged : make_damaged_models(dir)) {
    cases.push_back({damaged.manifest, damaged.failure});
  }
  ASSERT_EQ(cases.size(), 6u);
  for (const model_case& c : cases) {
    SCOPED_TRACE(c.model);
    // A port of its own, in case a model is taken and the server listens.
    const program_result result = run_server_binary(
        {"-m", c.model, "-dtw", "large.v3", "--port", std::to_string(free_loopback_port())});
    EXPECT_EQ(result.exit_status, 3) << result.out;
    const std::string last_line = "error: failed to initialize velmora context\n";
    ASSERT_GE(result.err.size(), last_line.size());
    EXPECT_EQ(result.err.substr(result.err.size() - last_line.size()), last_line);
    // The problem is named on one line of its own before that.
    EXPECT_NE(result.err.find(c.err_also), std::string::npos) << result.err;
  }
  remove_tree(dir);
}

TEST(Startup, ConvertWithoutFfmpegEndsWithOne) {
  const std::string empty_bin = make_temp_dir("velmora-nopath-");
  const program_result result =
      run_server_binary({"--convert", "-m", "no/such/model.bin"}, {"PATH=" + empty_bin});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out,
            "ffmpeg is not found. Please ensure that ffmpeg is installed and that its "
            "executable is included in your system's PATH. ");
  EXPECT_EQ(result.err, "");
  remove_tree(empty_bin);
}

TEST(Startup, AKeyFileWithoutAKeyEndsWithOneBeforeTheModelLoads) {
  const std::string dir = make_temp_dir("velmora-startup-");
  ASSERT_TRUE(write_file(dir + "/empty-first-line", "\nkey on the second line\n"));
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir + "/missing", "error: cannot read the API key file '" + dir + "/missing'\n"},
      {dir + "/empty-first-line",
       "error: the first line of the API key file '" + dir + "/empty-first-line' holds no key\n"},
      {dir, "error: the first line of the API key file '" + dir + "' holds no key\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The model cannot load either: the key's status shows which check came first.
    const program_result result =
        run_server_binary({"--api-key-file", c.path, "-m", "no/such/model.bin"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(result.out, "");
  }
  remove_tree(dir);
}

TEST(Startup, ListensWithDefaultHeadersAndRefusesABusyPort) {
  server_process server;
  server_options options;
  options.args = {"--convert", "--request-path", "/api"};
  ASSERT_TRUE(start_server(options, server)) << server_stderr(server);
  ASSERT_TRUE(wait_for_output(server, "velmora server listening", false, 30));
  const std::string out = server_stdout(server);
  EXPECT_NE(out.find("ffmpeg is available.\n"), std::string::npos);
  EXPECT_NE(out.find("\nvelmora server listening at http://127.0.0.1:" +
                     std::to_string(server.port) + "\n\n"),
            std::string::npos);

  httplib::Client client(server.host, server.port);
  auto page = client.Head("/api/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Server"), "velmora");
  EXPECT_EQ(page->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(page->get_header_value("Access-Control-Allow-Headers"), "content-type, authorization");
  // The public folder does not exist here, and the root is not a route under /api.
  auto root = client.Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 404);
  // Health lives under the request path like the other routes.
  auto health = client.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body.rfind(R"({"status":"ok",)", 0), 0u) << health->body;
  EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");
  auto root_health = client.Get("/health");
  ASSERT_TRUE(root_health);
  EXPECT_EQ(root_health->status, 404);

  const program_result busy = run_server_binary({"--port", std::to_string(server.port)});
  EXPECT_EQ(busy.exit_status, 1);
  EXPECT_EQ(busy.err, "\ncouldn't bind to server socket: hostname=127.0.0.1 port=" +
                          std::to_string(server.port) + "\n\n");
  EXPECT_TRUE(server_alive(server));
  discard_server(server);
}

TEST(Startup, PathParametersMatchAnyOneSegment) {
  server_process server;
  server_options options;
  options.args = {"--request-path", "/:tenant", "--inference-path", "/audio/:task"};
  ASSERT_TRUE(start_server(options, server)) << server_stderr(server);
  httplib::Client client(server.host, server.port);
  struct route_case {
    std::string method;
    std::string path;
    int status;
    std::string body_part;  // what the body holds
  };
  const route_case cases[] = {
      {"GET", "/acme/", 200, "<form action=\"/:tenant/audio/:task\" method=\"POST\""},
      {"POST", "/acme/audio/transcriptions", 200, "{\"error\":\"no 'file' field in the request\"}"},
      {"POST", "/:tenant/audio/:task", 200, "{\"error\":\"no 'file' field in the request\"}"},
      {"OPTIONS", "/acme/audio/translations", 200, ""},
      {"POST", "/acme/load", 200, "{\"error\":\"no 'model' field in the request\"}"},
      // One segment each: neither an empty one nor two.
      {"POST", "/acme/audio/a/b", 404, "File Not Found (/acme/audio/a/b)"},
      {"POST", "/audio/transcriptions", 404, "File Not Found"},
      {"POST", "//audio/transcriptions", 404, "File Not Found"},
      {"GET", "/a/b/", 404, "File Not Found"},
  };
  for (const route_case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httplib::Result result = c.method == "GET"    ? client.Get(c.path)
                             : c.method == "POST" ? client.Post(c.path)
                                                  : client.Options(c.path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_NE(result->body.find(c.body_part), std::string::npos) << result->body;
  }
  EXPECT_TRUE(server_alive(server));
  discard_server(server);
}

}  // namespace
