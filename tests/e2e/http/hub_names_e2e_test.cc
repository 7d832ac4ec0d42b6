// Models named on the hub (`hf:` prefix) against the built server and the fake hub on loopback:
// a start whose fetch fails ends with a non-zero status naming the file, where from and why;
// /load by name downloads only when the server was started with --allow-fetch, and a name
// that cannot serve leaves the old model serving.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/fake_hub.h"
#include "tests/support/http_session.h"
#include "tests/support/librivox.h"
#include "tests/support/temp_files.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class HubNames : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(start_fake_hub(&hub, &error)) << error;
    home = make_temp_dir("velmora-hub-names-");
    ASSERT_FALSE(home.empty());
  }
  void TearDown() override {
    EXPECT_EQ(sanitizer_findings(server), "");
    discard_server(server);
    stop_fake_hub(&hub);
    remove_tree(home);
  }

  // The server's environment: the given hub, a fresh cache of the test's own.
  server_options options_for(const std::string& endpoint, std::vector<std::string> args) {
    server_options options;
    options.args = {"-t", "1"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = {"HF_ENDPOINT=" + endpoint, "HF_HOME=" + home, "HF_HUB_CACHE=",
                   "HUGGINGFACE_HUB_CACHE=",  "HF_HUB_OFFLINE=", "HF_TOKEN="};
    return options;
  }

  bool transcribes() {
    const librivox_clip clip = librivox_clip_named("0930");
    auto answer = post_form(server, "/inference", {file_part(read_file(clip.path))});
    return answer && answer->status == 200 &&
           word_match_ratio(words_of(clip.transcript), words_of(answer->body)) >= 0.7;
  }

  std::string health_model() {
    auto answer = client_for(server)->Get("/health");
    if (!answer) return "no answer";
    return nlohmann::json::parse(answer->body, nullptr, false).value("model", "");
  }

  fake_hub hub;
  std::string home;
  server_process server;
};

TEST_F(HubNames, AStartWhoseFetchFailsEndsNamingTheFileWhereFromAndWhy) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  struct start_case {
    std::string endpoint;
    std::string name;
    std::vector<std::string> said;  // in the server's standard error
  };
  const std::vector<start_case> cases = {
      // The hub answers: no such repository.
      {hub.endpoint,
       std::string("hf:") + kFakeOrg + "/nowhere",
       {"config.json", hub.endpoint + "/" + kFakeOrg + "/nowhere/resolve/main/config.json", "404"}},
      // The repository lacks the weights.
      {hub.endpoint,
       std::string("hf:") + kFakeOrg + "/missing",
       {"model.safetensors", hub.endpoint + "/" + kFakeOrg + "/missing/resolve/", "404"}},
      // Nothing listens there, and nothing is cached.
      {closed, std::string("hf:") + kFakeOrg + "/tiny", {"config.json", closed, "connect"}},
      // Not a valid name: an error, never a path.
      {hub.endpoint, "hf:a--b/c", {"hf:a--b/c"}},
  };
  for (const start_case& c : cases) {
    SCOPED_TRACE(c.name + " at " + c.endpoint);
    EXPECT_FALSE(start_server(options_for(c.endpoint, {"-m", c.name}), server));
    EXPECT_TRUE(wait_for_server_exit(server, 60));
    EXPECT_NE(server.exit_status, 0);
    EXPECT_EQ(server.signal, 0);
    const std::string err = server_stderr(server);
    EXPECT_TRUE(contains(err, "error: failed to fetch model '" + c.name + "'")) << err;
    for (const std::string& part : c.said) EXPECT_TRUE(contains(err, part)) << part << "\n" << err;
    EXPECT_FALSE(contains(server_stdout(server), "listening")) << "nothing served";
    discard_server(server);
  }
}

TEST_F(HubNames, LoadByNameDownloadsOnlyWhenAllowedAndKeepsTheModelThatServes) {
  const std::string name = std::string("hf:") + kFakeOrg + "/tiny";
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "--allow-fetch" : "without --allow-fetch");
    std::vector<std::string> args;
    if (allowed) args.push_back("--allow-fetch");
    ASSERT_TRUE(start_server(options_for(hub.endpoint, args), server)) << server_stderr(server);
    const std::string serving = health_model();
    const int gets_before = fake_hub_gets(hub, "tiny", "model.safetensors");

    auto answer = post_form(server, "/load", {form_field("model", name)});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"error":"failed to load model"})");
    const int gets = fake_hub_gets(hub, "tiny", "model.safetensors") - gets_before;
    if (allowed) {
      // Downloaded, then refused by the model checker: its weights are no real model's.
      EXPECT_EQ(gets, 1);
      EXPECT_TRUE(contains(server_stderr(server), "failed to load model '" + name + "'"));
    } else {
      // Not in the cache, and no request reached the hub.
      EXPECT_EQ(gets, 0);
      EXPECT_TRUE(contains(server_stderr(server), "model.safetensors") ||
                  contains(server_stderr(server), "config.json"))
          << server_stderr(server);
    }
    EXPECT_EQ(health_model(), serving);
    EXPECT_TRUE(transcribes());
    EXPECT_TRUE(server_alive(server)) << server_stderr(server);
    discard_server(server);
  }
}

}  // namespace
