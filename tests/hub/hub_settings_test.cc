// The hub's settings read from the environment, as the hub's Python client reads them.
#include "hub/hub_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/support/python_client.h"
#include "tests/support/temp_files.h"

namespace {

// Every variable that the settings read; each case sets some and leaves the rest unset.
const char* const kVariables[] = {"HOME",
                                  "HF_ENDPOINT",
                                  "HF_HOME",
                                  "XDG_CACHE_HOME",
                                  "HF_HUB_CACHE",
                                  "HUGGINGFACE_HUB_CACHE",
                                  "HF_TOKEN",
                                  "HUGGING_FACE_HUB_TOKEN",
                                  "HF_TOKEN_PATH",
                                  "HF_HUB_DISABLE_IMPLICIT_TOKEN",
                                  "HF_HUB_OFFLINE",
                                  "TRANSFORMERS_OFFLINE",
                                  "HF_HUB_ETAG_TIMEOUT",
                                  "HF_HUB_DOWNLOAD_TIMEOUT"};

// One row of the table: an environment and the settings expected from it. Rows are filled by
// position, so the order of the fields matters, and the defaults stand for what an unset variable
// gives. A row that changes a late field must spell out those before it: the timeouts row repeats
// "", false and the endpoint to reach its last two numbers.
struct settings_case {
  const char* what;
  std::map<std::string, std::string> env;  // "{home}" stands for the test's home folder
  std::string cache_folder;
  std::string token = "";
  bool offline = false;
  std::string endpoint = "https://huggingface.co";
  long etag_timeout_s = 10;
  long download_timeout_s = 10;
};

// Replaces each "{home}" with the folder, six characters at a time: with home "/tmp/h",
// "{home}/hf/hub" becomes "/tmp/h/hf/hub". The search restarts from the beginning after each
// replacement, so home must not itself contain "{home}" or the loop would never end.
std::string with_home(std::string text, const std::string& home) {
  for (size_t at; (at = text.find("{home}")) != std::string::npos;) text.replace(at, 6, home);
  return text;
}

// Sets the environment of one case, and puts the test's own back when destroyed.
struct environment_scope {
  std::map<std::string, std::string> saved;
  // Tells a variable that was unset from one set to an empty value, which saved alone would lose.
  std::map<std::string, bool> was_set;
  // Clears every variable in kVariables before setting the case's own, so nothing from the
  // developer's shell reaches the settings. A variable that a new case uses must also be in
  // kVariables, or it stays set after the scope ends.
  environment_scope(const std::map<std::string, std::string>& env, const std::string& home) {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      was_set[name] = value != nullptr;
      // The value is copied before unsetenv, since the pointer from getenv may not outlive a
      // change to the environment.
      if (value) saved[name] = value;
      unsetenv(name);
    }
    for (const auto& [name, value] : env) setenv(name.c_str(), with_home(value, home).c_str(), 1);
  }
  // Walks the whole list rather than the case's own variables, so those the case set are removed
  // again if they were unset before.
  ~environment_scope() {
    for (const char* name : kVariables) {
      if (was_set[name])
        setenv(name, saved[name].c_str(), 1);
      else
        unsetenv(name);
    }
  }
};

class HubSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = make_temp_dir("velmora-hub-home-");
    ASSERT_FALSE(home_.empty());
    // The spaces around this token check trimming: the HF_TOKEN_PATH case expects "file-token"
    // without them.
    ASSERT_TRUE(write_file(home_ + "/token-file", "  file-token\n"));
    std::filesystem::create_directories(home_ + "/hf");
    // Found by the cases whose HF_HOME is "{home}/hf". Those that leave HF_HOME unset look
    // elsewhere, and expect an empty token unless a variable gives one.
    ASSERT_TRUE(write_file(home_ + "/hf/token", "home-token\n"));
  }
  void TearDown() override { remove_tree(home_); }
  std::string home_;
};

// Shared by the test of our reader and the comparison with the Python client, so a new row is
// checked by both. The table is built once, on the first call, and keeps "{home}" unreplaced
// because each test has its own folder.
const std::vector<settings_case>& cases() {
  const std::string default_cache = "{home}/.cache/huggingface/hub";
  static const std::vector<settings_case> table = {
      {"nothing set: ~/.cache/huggingface/hub, the public hub",
       {{"HOME", "{home}"}},
       default_cache},
      {"XDG_CACHE_HOME moves HF_HOME's default",
       {{"HOME", "{home}"}, {"XDG_CACHE_HOME", "{home}/xdg"}},
       "{home}/xdg/huggingface/hub"},
      {"HF_HOME, and its token file",
       {{"HOME", "{home}"}, {"HF_HOME", "{home}/hf"}, {"XDG_CACHE_HOME", "{home}/xdg"}},
       "{home}/hf/hub",
       "home-token"},
      {"HF_HUB_CACHE before the legacy HUGGINGFACE_HUB_CACHE before HF_HOME",
       {{"HOME", "{home}"},
        {"HF_HOME", "{home}/hf"},
        {"HF_HUB_CACHE", "{home}/new"},
        {"HUGGINGFACE_HUB_CACHE", "{home}/old"}},
       "{home}/new",
       "home-token"},
      {"the legacy cache variable alone",
       {{"HOME", "{home}"}, {"HUGGINGFACE_HUB_CACHE", "{home}/old"}},
       "{home}/old"},
      {"a leading ~ is the home folder",
       {{"HOME", "{home}"}, {"HF_HUB_CACHE", "~/tilde"}},
       "{home}/tilde"},
      {"HF_ENDPOINT loses its trailing slashes",
       {{"HOME", "{home}"}, {"HF_ENDPOINT", "http://127.0.0.1:9/mirror//"}},
       default_cache,
       "",
       false,
       "http://127.0.0.1:9/mirror"},
      {"HF_TOKEN before the legacy token variable and the file",
       {{"HOME", "{home}"},
        {"HF_HOME", "{home}/hf"},
        {"HF_TOKEN", " env-token "},
        {"HUGGING_FACE_HUB_TOKEN", "legacy-token"}},
       "{home}/hf/hub",
       "env-token"},
      {"the legacy token variable",
       {{"HOME", "{home}"}, {"HUGGING_FACE_HUB_TOKEN", "legacy-token"}},
       default_cache,
       "legacy-token"},
      {"HF_TOKEN_PATH names the token file",
       {{"HOME", "{home}"}, {"HF_HOME", "{home}/hf"}, {"HF_TOKEN_PATH", "{home}/token-file"}},
       "{home}/hf/hub",
       "file-token"},
      {"HF_HUB_OFFLINE=1", {{"HOME", "{home}"}, {"HF_HUB_OFFLINE", "1"}}, default_cache, "", true},
      {"HF_HUB_OFFLINE=yes in any case",
       {{"HOME", "{home}"}, {"HF_HUB_OFFLINE", "yEs"}},
       default_cache,
       "",
       true},
      {"TRANSFORMERS_OFFLINE=ON",
       {{"HOME", "{home}"}, {"TRANSFORMERS_OFFLINE", "ON"}},
       default_cache,
       "",
       true},
      {"HF_HUB_OFFLINE=0 wins over TRANSFORMERS_OFFLINE=1",
       {{"HOME", "{home}"}, {"HF_HUB_OFFLINE", "0"}, {"TRANSFORMERS_OFFLINE", "1"}},
       default_cache},
      {"HF_HUB_OFFLINE=2 is not true",
       {{"HOME", "{home}"}, {"HF_HUB_OFFLINE", "2"}},
       default_cache},
      {"timeouts; 0 means the default",
       {{"HOME", "{home}"},
        {"HF_HUB_ETAG_TIMEOUT", "1500000000"},
        {"HF_HUB_DOWNLOAD_TIMEOUT", "0"}},
       default_cache,
       "",
       false,
       "https://huggingface.co",
       1500000000,
       10},
  };
  return table;
}

TEST_F(HubSettings, ReadFromTheEnvironment) {
  for (const settings_case& c : cases()) {
    SCOPED_TRACE(c.what);
    hub_settings settings;
    {
      // Lives only for the read, so the environment is back in place before the expectations run.
      environment_scope scope(c.env, home_);
      settings = hub_settings_from_environment();
    }
    EXPECT_EQ(settings.endpoint, c.endpoint);
    EXPECT_EQ(settings.cache_folder, with_home(c.cache_folder, home_));
    EXPECT_EQ(settings.token, c.token);
    EXPECT_EQ(settings.offline, c.offline);
    EXPECT_EQ(settings.etag_timeout_s, c.etag_timeout_s);
    EXPECT_EQ(settings.download_timeout_s, c.download_timeout_s);
  }
}

TEST_F(HubSettings, TheImplicitTokenCanBeTurnedOff) {
  // HF_TOKEN is set here, so an empty result can only come from the switch and not from a lack of
  // tokens.
  environment_scope scope(
      {{"HOME", "{home}"}, {"HF_TOKEN", "secret"}, {"HF_HUB_DISABLE_IMPLICIT_TOKEN", "true"}},
      home_);
  EXPECT_EQ(hub_settings_from_environment().token, "");
}

// The same cases given to the hub's own client, which must read them alike: the cache that
// one fills is the one that the other looks in.
TEST_F(HubSettings, AsTheHubsPythonClientReadsThem) {
  std::string python, error;
  ASSERT_TRUE(find_hub_python(&python, &error)) << error;
  nlohmann::json input = nlohmann::json::array();
  for (const settings_case& c : cases()) {
    nlohmann::json env = nlohmann::json::object();
    // The placeholder is replaced on this side, since the Python program puts the values into its
    // environment as they are.
    for (const auto& [name, value] : c.env) env[name] = with_home(value, home_);
    input.push_back(env);
  }
  // Passed along so that the program can clear the same variables before each case; otherwise one
  // case's values would leak into the next.
  nlohmann::json names = nlohmann::json::array();
  for (const char* name : kVariables) names.push_back(name);
  // One process answers all the cases. The constants module works out its values when it is
  // loaded, so it is reloaded after each change of environment. A missing token comes back as None
  // and is turned into "" to match our empty string.
  const char* program = R"(
import importlib, json, os, sys
cases, names = json.load(sys.stdin)
import huggingface_hub.constants as constants
from huggingface_hub.utils import _auth
answers = []
for env in cases:
    for name in names:
        os.environ.pop(name, None)
    os.environ.update(env)
    importlib.reload(constants)
    answers.append({"endpoint": constants.ENDPOINT, "cache_folder": constants.HF_HUB_CACHE,
                    "token": _auth.get_token() or "", "offline": constants.is_offline_mode(),
                    "etag_timeout_s": constants.HF_HUB_ETAG_TIMEOUT,
                    "download_timeout_s": constants.HF_HUB_DOWNLOAD_TIMEOUT})
print(json.dumps(answers))
)";
  // The program unpacks its input as cases, then names, so this order must match.
  const program_result run =
      run_python(python, program, {}, nlohmann::json::array({input, names}).dump());
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const nlohmann::json answers = nlohmann::json::parse(run.out);
  // Answers are matched to cases by position alone, and indexing a const JSON array past its end
  // is undefined, so the sizes must agree first.
  ASSERT_EQ(answers.size(), cases().size());
  for (size_t i = 0; i < cases().size(); ++i) {
    const settings_case& c = cases()[i];
    SCOPED_TRACE(c.what);
    const nlohmann::json& theirs = answers[i];
    hub_settings ours;
    {
      environment_scope scope(c.env, home_);
      ours = hub_settings_from_environment();
    }
    // Compared with the client's answer rather than the table's expected value, so a failure here
    // alone means that the table and the client disagree.
    EXPECT_EQ(ours.endpoint, theirs["endpoint"]);
    EXPECT_EQ(ours.cache_folder, theirs["cache_folder"]);
    EXPECT_EQ(ours.token, theirs["token"]);
    EXPECT_EQ(ours.offline, theirs["offline"]);
    EXPECT_EQ(ours.etag_timeout_s, theirs["etag_timeout_s"]);
    EXPECT_EQ(ours.download_timeout_s, theirs["download_timeout_s"]);
  }
}

}  // namespace
