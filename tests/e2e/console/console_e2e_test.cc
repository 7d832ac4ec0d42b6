// The server's console while it transcribes real speech: live segments on standard output and
// progress on standard error, as an operator watching the server sees them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "console/colours.h"
#include "tests/support/http_session.h"
#include "tests/support/librivox.h"
#include "tests/support/running_server.h"
#include "tests/support/temp_files.h"

namespace {

// Posts the clip and returns its segment texts from the detailed answer, and the number of its
// text tokens when asked.
std::vector<std::string> segment_texts(const server_process& server, const librivox_clip& clip,
                                       httplib::MultipartFormDataItems fields = {},
                                       size_t* token_count = nullptr) {
  fields.insert(fields.begin(), file_part(read_file(clip.path), "console.wav"));
  fields.push_back(form_field("response_format", "verbose_json"));
  auto answer = post_form(server, "/inference", fields);
  std::vector<std::string> texts;
  if (!answer) {
    ADD_FAILURE() << "no answer: " << httplib::to_string(answer.error());
    return texts;
  }
  const nlohmann::json document = nlohmann::json::parse(answer->body);
  for (const auto& segment : document["segments"]) {
    texts.push_back(segment["text"]);
    if (token_count != nullptr) *token_count += segment["tokens"].size();
  }
  return texts;
}

// What the server printed on standard output after the last "Running ..." line.
std::string output_of_last_run(const server_process& server) {
  const std::string out = server_stdout(server);
  const std::string marker = "Running velmora inference on console.wav\n";
  const size_t at = out.rfind(marker);
  return at == std::string::npos ? "" : out.substr(at + marker.size());
}

TEST(Console, RealtimeSegmentsAndProgressLines) {
  running_server server({"--print-realtime", "--print-progress"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const librivox_clip clip = librivox_clip_named("0920");

  const std::vector<std::string> texts = segment_texts(server.process, clip);
  ASSERT_GE(texts.size(), 2u);
  std::istringstream printed(output_of_last_run(server.process));
  std::string line;
  ASSERT_TRUE(std::getline(printed, line));
  EXPECT_EQ(line, "") << "the first segments start on a fresh line";
  const std::regex timed(R"(\[(\d\d:\d\d:\d\d\.\d{3}) --> (\d\d:\d\d:\d\d\.\d{3})\]  (.*))");
  for (const std::string& text : texts) {
    ASSERT_TRUE(std::getline(printed, line));
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(line, parts, timed)) << line;
    EXPECT_LE(parts[1].str(), parts[2].str());
    EXPECT_EQ(parts[3].str(), text);
  }

  // Progress goes to standard error in steps, ending at 100 percent.
  const std::string err = server_stderr(server.process);
  const std::regex progress(R"(velmora_print_progress_callback: progress = ([ \d]{3})%\n)");
  std::vector<int> reported;
  for (std::sregex_iterator it(err.begin(), err.end(), progress), end; it != end; ++it) {
    reported.push_back(std::stoi((*it)[1].str()));
  }
  ASSERT_FALSE(reported.empty()) << err;
  for (size_t k = 1; k < reported.size(); ++k) EXPECT_LE(reported[k - 1], reported[k]);
  EXPECT_GE(reported.front(), 5);
  EXPECT_EQ(reported.back(), 100);
  EXPECT_EQ(server_stdout(server.process).find("progress ="), std::string::npos);

  // Without timestamps the segments run together on the line after the blank one.
  const std::vector<std::string> untimed =
      segment_texts(server.process, clip, {form_field("no_timestamps", "true")});
  std::string joined = "\n";
  for (const std::string& text : untimed) joined += text;
  EXPECT_EQ(output_of_last_run(server.process), joined);
}

TEST(Console, ColouredTokensByConfidence) {
  running_server server({"--print-realtime", "--print-colors"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const librivox_clip clip = librivox_clip_named("0930");
  size_t token_count = 0;
  const std::vector<std::string> texts = segment_texts(server.process, clip, {}, &token_count);
  ASSERT_FALSE(texts.empty());

  // Every text token comes in one of the seven colours and ends with the reset; stripped of
  // them the lines read as the answer's segments.
  std::string plain = output_of_last_run(server.process);
  for (const std::string& colour : confidence_colours) {
    for (size_t at; (at = plain.find(colour)) != std::string::npos;) plain.erase(at, colour.size());
  }
  size_t resets = 0;
  for (size_t at; (at = plain.find(colour_reset)) != std::string::npos; ++resets) {
    plain.erase(at, std::string(colour_reset).size());
  }
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << "an escape outside the colour table";
  EXPECT_EQ(resets, token_count);

  std::istringstream lines(plain);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "");
  const std::regex timed(R"(\[\d\d:\d\d:\d\d\.\d{3} --> \d\d:\d\d:\d\d\.\d{3}\]  (.*))");
  for (const std::string& text : texts) {
    ASSERT_TRUE(std::getline(lines, line));
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(line, parts, timed)) << line;
    EXPECT_EQ(parts[1].str(), text);
  }
}

// A file name or model path from a client is repeated on the console with its control
// characters escaped, so that it cannot forge a line or drive the terminal; the answers are
// not touched.
TEST(Console, ClientTextIsPrintedEscaped) {
  running_server server({});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const server_process& s = server.process;
  const librivox_clip clip = librivox_clip_named("0930");

  // The multipart parser keeps everything in a file name but line ends.
  const std::string name =
      "a\x1b[2J\x1b]0;owned\x07\x08\x0b\x0c\x7f\xc2\x9b"
      "1Ab.wav";
  const std::string shown = "a\\x1b[2J\\x1b]0;owned\\x07\\x08\\x0b\\x0c\\x7f\\xc2\\x9b1Ab.wav";
  auto answer = post_form(s, "/inference", {file_part(read_file(clip.path), name)});
  ASSERT_TRUE(answer);
  EXPECT_GE(word_match_ratio(words_of(clip.transcript), words_of(answer->body)), 0.7);
  // A model path may hold anything, line ends included.
  const std::string path = "models/none.bin\nSuccessfully loaded forged.wav\r\x1b[1A";
  auto reload = post_form(s, "/load", {form_field("model", path)});
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->body, R"({"error":"model not found!"})");

  const std::string out = server_stdout(s);
  const std::string err = server_stderr(s);
  for (const std::string& line :
       {"Received request: " + shown + "\n", "Successfully loaded " + shown + "\n",
        "Running velmora inference on " + shown + "\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
  }
  EXPECT_NE(err.find("operator (): processing '" + shown + "' ("), std::string::npos) << err;
  EXPECT_NE(err.find("error: 'model': models/none.bin\\nSuccessfully loaded forged.wav\\r\\x1b[1A"
                     " not found!\n"),
            std::string::npos)
      << err;
  for (const std::string& console : {out, err}) {
    EXPECT_EQ(console.find('\x1b'), std::string::npos) << "an escape sequence reached the console";
    EXPECT_EQ(console.find("\nSuccessfully loaded forged"), std::string::npos);
  }
}

}  // namespace
