// Model reload against the built server: a good second model, each refusal, a file the engine
// cannot load and models that would crash it (the old model keeps serving), paths that are no
// files, and inferences posted while a reload runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "tests/support/damaged_models.h"
#include "tests/support/http_session.h"
#include "tests/support/librivox.h"
#include "tests/support/temp_files.h"

namespace {

class ModelReload : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch = make_temp_dir("velmora-reload-");
    ASSERT_FALSE(scratch.empty());
    second_model = scratch + "/second.bin";
    ASSERT_TRUE(write_file(second_model, read_file(shipped_model_path())));
    ASSERT_TRUE(start_server({}, server)) << server_stderr(server);
  }
  void TearDown() override {
    EXPECT_TRUE(server_alive(server)) << server_stderr(server);
    EXPECT_EQ(sanitizer_findings(server), "");
    discard_server(server);
    remove_tree(scratch);
  }

  httplib::Result reload(const httplib::MultipartFormDataItems& items) {
    return post_form(server, "/load", items);
  }

  // Transcribes a clip and tells whether the answer is that clip's speech.
  bool still_transcribes() {
    const librivox_clip clip = librivox_clip_named("0930");
    auto answer = post_form(server, "/inference", {file_part(read_file(clip.path))});
    return answer && answer->status == 200 &&
           word_match_ratio(words_of(clip.transcript), words_of(answer->body)) >= 0.7;
  }

  server_process server;
  std::string scratch;
  std::string second_model;
};

TEST_F(ModelReload, ASecondModelReplacesTheFirst) {
  auto answer = reload({form_field("model", second_model)});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "Load was successful!");
  EXPECT_EQ(answer->get_header_value("Content-Type"), "application/text");
  EXPECT_TRUE(still_transcribes());
  // The file part form of the field counts as well.
  auto as_file = reload({{"model", second_model, "model.txt", "text/plain"}});
  ASSERT_TRUE(as_file);
  EXPECT_EQ(as_file->body, "Load was successful!");
  EXPECT_TRUE(still_transcribes());
}

TEST_F(ModelReload, RefusalsKeepTheLoadedModel) {
  const std::string text_file = scratch + "/notes.txt";
  ASSERT_TRUE(write_file(text_file, "not a model\n"));
  const std::string missing = scratch + "/missing.bin";
  const struct {
    const char* name;
    httplib::MultipartFormDataItems items;
    const char* body;
    std::string stderr_line;
  } cases[] = {
      {"no model field",
       {form_field("path", second_model)},
       R"({"error":"no 'model' field in the request"})",
       "error: no 'model' field in the request\n"},
      {"empty path",
       {form_field("model", "")},
       R"({"error":"model not found!"})",
       "error: 'model':  not found!\n"},
      {"missing file",
       {form_field("model", missing)},
       R"({"error":"model not found!"})",
       "error: 'model': " + missing + " not found!\n"},
      {"readable but no model",
       {form_field("model", text_file)},
       R"({"error":"failed to load model"})",
       "error: failed to load model '" + text_file + "', keeping the current one\n"},
      {"a folder",
       {form_field("model", scratch)},
       R"({"error":"failed to load model"})",
       "error: failed to load model '" + scratch + "', keeping the current one\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = reload(c.items);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
    EXPECT_NE(server_stderr(server).find(c.stderr_line), std::string::npos);
    EXPECT_TRUE(server_alive(server));
    EXPECT_TRUE(still_transcribes());
  }
  // Not a form at all.
  auto plain = client_for(server)->Post("/load", "model=" + second_model,
                                        "application/x-www-form-urlencoded");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, R"({"error":"no 'model' field in the request"})");
}

TEST_F(ModelReload, ModelsThatWouldCrashTheServerFailTheirProof) {
  const std::vector<damaged_model> damaged = make_damaged_models(scratch);
  ASSERT_EQ(damaged.size(), 3u);
  for (const damaged_model& model : damaged) {
    SCOPED_TRACE(model.name);
    auto answer = reload({form_field("model", model.manifest)});
    ASSERT_TRUE(answer) << server_stderr(server);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"error":"failed to load model"})");
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
    const std::string err = server_stderr(server);
    EXPECT_NE(err.find(model.failure), std::string::npos) << err;
    EXPECT_NE(
        err.find("error: failed to load model '" + model.manifest + "', keeping the current one\n"),
        std::string::npos);
    ASSERT_TRUE(server_alive(server)) << err;
    EXPECT_TRUE(still_transcribes());
  }
}

TEST_F(ModelReload, WhatIsNoRegularFileIsRefusedAtOnceWhileATranscriptionRuns) {
  const std::string fifo = scratch + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A regular manifest whose dictionary is the FIFO: only loading it finds that out.
  const std::string shipped = read_file(shipped_model_path());
  const size_t dictionary = shipped.find("dictionary = ");
  ASSERT_NE(dictionary, std::string::npos);
  const std::string names_fifo = scratch + "/names-fifo.bin";
  ASSERT_TRUE(
      write_file(names_fifo, shipped.substr(0, dictionary) + "dictionary = " + fifo + "\n"));
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"a FIFO without a writer", fifo},
      {"standard input", "/dev/stdin"},
      {"a terminal", "/dev/tty"},
      {"a device without end", "/dev/zero"},
      {"a manifest that names a FIFO", names_fifo},
  };

  // A minute of speech keeps the engine lock while the paths are posted.
  const std::string speech = librivox_join(60);
  ASSERT_FALSE(speech.empty());
  std::atomic<bool> transcription_ended{false};
  bool transcribed = false;
  std::thread transcription([&] {
    auto answer = post_form(server, "/inference", {file_part(speech)});
    transcribed = answer && answer->status == 200 && !answer->body.empty();
    transcription_ended = true;
  });
  // Printed once the transcription holds the lock, just before the engine runs.
  EXPECT_TRUE(wait_for_output(server, "system_info: ", true, 120));
  bool all_answered = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server that waited for the lock, or then for a writer, would not answer in time.
    httplib::Client client(server.host, server.port);
    client.set_read_timeout(20, 0);
    auto answer =
        client.Post("/load", httplib::MultipartFormDataItems{form_field("model", c.path)});
    if (!answer) {
      // The transcription thread must still be joined: no early return.
      ADD_FAILURE() << "no answer: " << httplib::to_string(answer.error());
      all_answered = false;
      break;
    }
    EXPECT_EQ(answer->body, R"({"error":"failed to load model"})");
  }
  EXPECT_FALSE(transcription_ended) << "the paths were answered only after the transcription";
  transcription.join();
  EXPECT_TRUE(transcribed);
  // A server still waiting in a reload would keep the next transcription waiting too.
  if (all_answered) EXPECT_TRUE(still_transcribes());
}

TEST_F(ModelReload, InferencesPostedDuringReloadsAreServed) {
  // Reloads and transcriptions race; each must get its own complete answer.
  constexpr int kRounds = 4;
  std::vector<std::string> reload_bodies(kRounds);
  std::vector<int> transcribed(kRounds, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < kRounds; ++k) {
    threads.emplace_back([&, k] {
      auto answer = reload({form_field("model", second_model)});
      if (answer) reload_bodies[k] = answer->body;
    });
    threads.emplace_back([&, k] { transcribed[k] = still_transcribes(); });
  }
  for (std::thread& t : threads) t.join();
  for (int k = 0; k < kRounds; ++k) {
    EXPECT_EQ(reload_bodies[k], "Load was successful!") << k;
    EXPECT_TRUE(transcribed[k]) << k;
  }
  EXPECT_TRUE(server_alive(server));
}

}  // namespace
