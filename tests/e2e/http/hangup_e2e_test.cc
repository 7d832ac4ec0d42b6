// SIGHUP, as an operator (or systemctl reload) sends it: the server loads its model again from
// the path it serves, as POST /load with that path would, while a transcription runs; the
// transcription is answered in full, and the server goes on serving.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/support/busy_engine.h"
#include "tests/support/librivox.h"
#include "tests/support/raw_connection.h"
#include "tests/support/raw_http.h"
#include "tests/support/running_server.h"
#include "tests/support/temp_files.h"

namespace {

constexpr double min_word_match = 0.5;

// A model that knows only "yes" and "no": its answers say which model is loaded.
std::string yes_no_model(const std::string& dir) {
  const std::string lm =
      "\\data\\\nngram 1=4\n\n\\1-grams:\n-0.4771 </s> 0\n-99 <s> 0\n-0.4771 yes 0\n"
      "-0.4771 no 0\n\n\\end\\\n";
  EXPECT_TRUE(write_file(dir + "/yes-no.lm", lm));
  EXPECT_TRUE(write_file(dir + "/yes-no.dict", "no N OW\nyes Y EH S\n"));
  return "velmora-model 1\nbackend = pocketsphinx\nlanguage = en\n"
         "acoustic_model = /usr/share/pocketsphinx/model/en-us/en-us\n"
         "language_model = " +
         dir + "/yes-no.lm\ndictionary = " + dir + "/yes-no.dict\n";
}

// The words of a short clip's transcription: which vocabulary the loaded model has.
std::set<std::string> words_heard(int port) {
  const librivox_clip clip = librivox_clip_named("0880");
  const http_exchange got = exchange_request(
      port,
      form_request("/inference", {file_part(read_file(clip.path), "clip.wav", "audio/wav"),
                                  field("response_format", "text")}),
      120);
  EXPECT_EQ(only_answer(got).status, 200) << describe(got);
  const std::vector<std::string> words = words_of(only_answer(got).body);
  return {words.begin(), words.end()};
}

bool only_yes_and_no(const std::set<std::string>& words) {
  if (words.empty()) return false;
  for (const std::string& w : words) {
    if (w != "yes" && w != "no") return false;
  }
  return true;
}

TEST(Hangup, ReloadsTheServedModelFromItsPathAndLosesNothing) {
  const std::string dir = make_temp_dir("velmora-hangup-");
  const std::string model = dir + "/model.bin";
  ASSERT_TRUE(write_file(model, read_file(shipped_model_path())));
  running_server server({"-m", model}, {}, dir);
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;

  struct hangup_case {
    const char* name;
    std::string model_text;  // what the model's file holds when the signal comes
    const char* line;        // what the server prints once it is done
    bool yes_no_before;      // whether the yes/no model served when the signal came
    bool yes_no_after;       // whether it serves afterwards
  };
  const std::vector<hangup_case> cases = {
      {"the file now holds another model", yes_no_model(dir), "SIGHUP: reloaded the model ", false,
       true},
      // A model that fails leaves the one that serves, as a failed /load does.
      {"the file now holds no model", "velmora-model 1\nbackend = none\n",
       "SIGHUP: kept the model ", true, true},
  };
  for (const hangup_case& c : cases) {
    SCOPED_TRACE(c.name);
    long_transcription running;
    running.rounds = 1;
    ASSERT_TRUE(start_long_transcription(server.process, running));
    ASSERT_TRUE(write_file(model, c.model_text));
    ASSERT_EQ(kill(server.process.pid, SIGHUP), 0);
    ASSERT_TRUE(wait_for_output(server.process, c.line + model, false, 120))
        << server_stdout(server.process);

    // The transcription under way is answered in full, on the model it began with.
    const http_exchange got = running.answer.get();
    ASSERT_EQ(only_answer(got).status, 200) << describe(got);
    const auto answer = nlohmann::json::parse(only_answer(got).body, nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer["text"].is_string()) << only_answer(got).body;
    const std::vector<std::string> heard = words_of(answer["text"].get<std::string>());
    if (c.yes_no_before) {
      EXPECT_TRUE(only_yes_and_no({heard.begin(), heard.end()})) << only_answer(got).body;
    } else {
      EXPECT_GE(word_match_ratio(words_of(running.transcript), heard), min_word_match)
          << only_answer(got).body;
    }
    EXPECT_EQ(only_yes_and_no(words_heard(port)), c.yes_no_after);
    EXPECT_TRUE(server_alive(server.process)) << server_stderr(server.process);
  }
  EXPECT_NE(server_stdout(server.process).find("SIGHUP: reloading the model " + model + "\n"),
            std::string::npos);
}

}  // namespace
