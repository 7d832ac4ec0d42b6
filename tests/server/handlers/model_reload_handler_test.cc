// The reload handler against the scripted engine, with stand-in checkers: the checks it makes
// before it lets anything try a path open nothing in a way that waits, a refusal takes no
// engine lock, and only a proven model replaces the loaded one.
#include "server/handlers/model_reload_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/build_kind.h"
#include "tests/support/fifo_rescuer.h"
#include "tests/support/output_capture.h"
#include "tests/support/scripted_engine.h"
#include "tests/support/temp_files.h"

namespace {

TEST(ModelReloadHandler, PathChecksNeverWaitAndTellFilesFromTheRest) {
  const std::string scratch = make_temp_dir("velmora-reload-checks-");
  ASSERT_FALSE(scratch.empty());
  const std::string file = scratch + "/model.bin";
  ASSERT_TRUE(write_file(file, "velmora-model 1\n"));
  const std::string link = scratch + "/link.bin";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  const std::string fifo = scratch + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    bool readable;
    bool no_regular_file;
    bool folder;
  } cases[] = {
      {file, true, false, false},
      {link, true, false, false},
      {scratch + "/missing.bin", false, false, false},
      {"", false, false, false},
      {scratch, true, true, true},
      {fifo, true, true, false},
      {"/dev/null", true, true, false},
      {"/dev/zero", true, true, false},
  };
  // Should something wait in open() for a writer of the FIFO, this ends the wait after ten
  // seconds, so that the test fails instead of hanging.
  fifo_rescuer rescuer({fifo}, 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(file_is_readable(c.path), c.readable);
    EXPECT_EQ(names_no_regular_file(c.path), c.no_regular_file);
    EXPECT_EQ(names_folder(c.path), c.folder);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0)
        << "answered at once, not after a writer came";
  }
  remove_tree(scratch);
}

http_request reload_request(const std::string& path) {
  http_request request;
  request.parts.push_back({"model", path, "", ""});
  return request;
}

// A checker that runs body as a shell script.
std::string checker(const std::string& folder, const std::string& name, const std::string& body) {
  const std::string path = folder + "/" + name;
  EXPECT_TRUE(write_file(path, "#!/bin/sh\n" + body + "\n"));
  EXPECT_EQ(chmod(path.c_str(), 0755), 0);
  return path;
}

TEST(ModelReloadHandler, RefusalsAreAnsweredWhileATranscriptionHoldsTheEngine) {
  const std::string scratch = make_temp_dir("velmora-reload-handler-");
  ASSERT_FALSE(scratch.empty());
  const std::string fifo = scratch + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string unproven = scratch + "/unproven.bin";
  ASSERT_TRUE(write_file(unproven, "velmora-model 1\n"));
  const struct {
    std::string path;
    bool found;
  } cases[] = {
      {fifo, true},    {"/dev/tty", true}, {"/dev/zero", true},
      {scratch, true}, {unproven, true},   {scratch + "/missing.bin", false},
  };
  int serving = 0;
  velmora_context* const loaded = reinterpret_cast<velmora_context*>(&serving);
  service_state state;
  state.engine.context = loaded;
  state.models.checker = checker(scratch, "refuse", "exit 1");
  const int loads_before = scripted_loads();
  fifo_rescuer rescuer({fifo}, 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string body =
        c.found ? R"({"error":"failed to load model"})" : R"({"error":"model not found!"})";
    // The last line on standard error.
    const std::string refusal_end =
        c.found ? "error: failed to load model '" + c.path + "', keeping the current one\n"
                : "error: 'model': " + c.path + " not found!\n";
    // As a running transcription does.
    std::unique_lock<std::mutex> transcription(state.engine.engine_lock);
    http_answer response;
    std::atomic<bool> answered{false};
    std::string err;
    std::thread reload([&] {
      err = captured_output(stderr, [&] {
        handle_model_reload(reload_request(c.path), response, state.models, state.engine);
      });
      answered = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(answered) << "the refusal waited for the engine";
    transcription.unlock();  // a handler that waits for it can end now
    reload.join();
    EXPECT_EQ(response.body, body);
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_TRUE(err.size() >= refusal_end.size() &&
                err.compare(err.size() - refusal_end.size(), refusal_end.size(), refusal_end) == 0)
        << err;
    EXPECT_EQ(state.engine.context, loaded);
  }
  EXPECT_EQ(scripted_loads(), loads_before) << "no model was loaded in the server";
  remove_tree(scratch);
}

// The reason a client is given for a model that could not be opened: only a lack of file
// descriptors is the server's own state; whatever else the open says, the model is not there
// for the server.
TEST(ModelReloadHandler, AnUnopenedModelIsMissingUnlessTheServerIsOutOfFileDescriptors) {
  const struct {
    int open_error;
    const char* reason;
  } cases[] = {
      {ENOENT, "model not found!"},
      {EACCES, "model not found!"},
      {ENOTDIR, "model not found!"},
      {ELOOP, "model not found!"},
      {EMFILE, "the server is out of file descriptors (its limit of open files is reached)"},
      {ENFILE, "the system is out of file descriptors (its table of open files is full)"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(unopened_model_reason(c.open_error), c.reason) << c.open_error;
  }
  int open_error = 0;
  EXPECT_FALSE(file_is_readable("/nonexistent/model.bin", &open_error));
  EXPECT_EQ(open_error, ENOENT);
}

// With every file descriptor of the process taken, an existing model cannot be opened: the
// answer says so (503) instead of calling it missing, and nothing is loaded. Once descriptors
// are free again, the same path is tried. The sanitizers' own checks need a descriptor (a pipe
// to test memory with) and report a fault where they get none, so in their build only the
// open's errno is looked at the limit.
TEST(ModelReloadHandler, AtTheOpenFileLimitAnExistingModelIsNotCalledMissing) {
  const std::string scratch = make_temp_dir("velmora-reload-limit-");
  ASSERT_FALSE(scratch.empty());
  const std::string model = scratch + "/model.bin";
  ASSERT_TRUE(write_file(model, "velmora-model 1\n"));
  int serving = 0;
  velmora_context* const loaded = reinterpret_cast<velmora_context*>(&serving);
  service_state state;
  state.engine.context = loaded;
  state.models.checker = checker(scratch, "refuse", "exit 1");
  const int loads_before = scripted_loads();
  const bool whole_handler = !sanitized_build();

  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit lowered{std::min<rlim_t>(limit.rlim_cur, 256), limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  http_answer at_limit;
  int taken_error = 0;
  int open_error = 0;
  bool readable = true;
  const std::string err = captured_output(stderr, [&] {
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    taken_error = errno;
    readable = file_is_readable(model, &open_error);
    if (whole_handler)
      handle_model_reload(reload_request(model), at_limit, state.models, state.engine);
    for (int fd : taken) close(fd);
  });
  EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_EQ(taken_error, EMFILE);
  EXPECT_FALSE(readable);
  EXPECT_EQ(open_error, EMFILE);
  if (whole_handler) {
    EXPECT_EQ(at_limit.status, 503);
    EXPECT_EQ(at_limit.body, std::string("{\"error\":\"") + unopened_model_reason(EMFILE) + "\"}");
    EXPECT_NE(at_limit.body.find("out of file descriptors"), std::string::npos);
    EXPECT_EQ(at_limit.content_type, "application/json");
    EXPECT_EQ(err, "error: 'model': cannot open " + model + ": Too many open files\n");
  }
  EXPECT_EQ(state.engine.context, loaded);
  EXPECT_EQ(scripted_loads(), loads_before);

  http_answer freed;
  captured_output(stderr, [&] {
    handle_model_reload(reload_request(model), freed, state.models, state.engine);
  });
  EXPECT_EQ(freed.body, R"({"error":"failed to load model"})")
      << "opened, then refused by the proof";
  remove_tree(scratch);
}

TEST(ModelReloadHandler, AProvenModelReplacesTheLoadedOne) {
  const std::string scratch = make_temp_dir("velmora-reload-handler-");
  ASSERT_FALSE(scratch.empty());
  const std::string model = scratch + "/model.bin";
  ASSERT_TRUE(write_file(model, "velmora-model 1\n"));
  const std::string proven = scratch + "/proven";
  int serving = 0;
  service_state state;
  state.engine.context = reinterpret_cast<velmora_context*>(&serving);
  state.models.checker = checker(scratch, "accept", "printf '%s' \"$@\" > '" + proven + "'");
  const int loads_before = scripted_loads();
  http_answer response;
  const std::string err = captured_output(stderr, [&] {
    handle_model_reload(reload_request(model), response, state.models, state.engine);
  });
  EXPECT_EQ(response.body, "Load was successful!");
  EXPECT_EQ(response.content_type, "application/text");
  EXPECT_EQ(err, "");
  EXPECT_EQ(scripted_loads(), loads_before + 1);
  EXPECT_EQ(state.engine.context, scripted_context());
  // The checker was given the path as its last argument, after "--".
  const std::string arguments = read_file(proven);
  EXPECT_EQ(arguments.substr(arguments.size() - 2 - model.size()), "--" + model);
  remove_tree(scratch);
}

}  // namespace
