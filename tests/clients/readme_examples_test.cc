// The curl commands of the README's "Example" section, run as printed there by the shell
// from the repository root against a running server, each answer checked for what the
// command asked. The server listens on the port the commands name (8080) when that port is
// free; on a machine where something else holds it, the commands run with the server's port
// in its place, and the test says so.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/clients/subtitle_cues.h"
#include "tests/support/librivox.h"
#include "tests/support/program_runner.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_files.h"

namespace {

constexpr int readme_port = 8080;

// The lines of the first ```sh block after the "## Example" heading, with backslash line
// continuations joined; comments and empty lines dropped.
std::vector<std::string> example_commands(const std::string& readme, std::string& problem) {
  std::vector<std::string> commands;
  std::istringstream in(readme);
  std::string line;
  bool in_section = false, in_block = false;
  std::string pending;
  while (std::getline(in, line)) {
    if (!in_block && line.compare(0, 3, "## ") == 0) {
      if (in_section) break;  // the next section: the block was not found
      in_section = line == "## Example";
      continue;
    }
    if (!in_section) continue;
    if (!in_block) {
      in_block = line == "```sh";
      continue;
    }
    if (line.compare(0, 3, "```") == 0) return commands;
    if (!line.empty() && line.back() == '\\') {
      pending += line.substr(0, line.size() - 1);
      continue;
    }
    line = pending + line;
    pending.clear();
    if (line.find_first_not_of(' ') == std::string::npos ||
        line[line.find_first_not_of(' ')] == '#') {
      continue;
    }
    commands.push_back(line);
  }
  problem = in_section ? "no closed ```sh block under \"## Example\"" : "no \"## Example\" heading";
  return {};
}

bool port_is_free(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return free;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The value that a command gives a form field with -F name="value" or -F name=value.
std::string field_value(const std::string& command, const std::string& name) {
  const std::regex pattern("-F +" + name + "=(\"([^\"]*)\"|([^ ]*))");
  std::smatch m;
  if (!std::regex_search(command, m, pattern)) return "";
  return m[2].matched ? m[2].str() : m[3].str();
}

// What is wrong with the output of an inference command for the clip it uploads; empty when
// it is right.
std::string inference_problem(const std::string& command, const std::string& out) {
  std::string upload = field_value(command, "file");
  if (upload.empty() || upload[0] != '@') return "no uploaded file in the command";
  upload = upload.substr(1);
  std::vector<std::string> reference;
  for (const librivox_clip& clip : librivox_clips()) {
    if (clip.path == upload) reference = words_of(clip.transcript);
  }
  if (reference.empty()) return "the upload " + upload + " is not a LibriVox clip";
  std::string format = field_value(command, "response_format");
  if (format.empty()) format = "json";
  std::string text = out, problem;
  std::vector<subtitle_cue> cues;
  if (format == "json" || format == "verbose_json") {
    const nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
    if (!doc.is_object() || !doc.contains("text")) return "not a JSON answer: " + out;
    if (format == "json" && doc.size() != 1) return "more than the text: " + out;
    text = doc["text"];
  } else if (format == "srt" || format == "vtt") {
    if (!(format == "srt" ? parse_srt(out, cues, problem) : parse_vtt(out, cues, problem))) {
      return problem + ": " + out;
    }
    if (cues.empty()) return "no cues: " + out;
    text.clear();
    for (const subtitle_cue& cue : cues) text += cue.text + "\n";
  }
  const double ratio = word_match_ratio(reference, words_of(text));
  return ratio >= 0.5 ? "" : "recognised '" + text + "' (" + std::to_string(ratio) + ")";
}

TEST(readme_examples, RunAsPrintedAndAnswerWhatTheyAsk) {
  std::string problem;
  const std::vector<std::string> commands =
      example_commands(read_file(source_dir() + "/README.md"), problem);
  ASSERT_FALSE(commands.empty()) << problem;

  server_options options;
  const bool own_port = port_is_free(readme_port);
  if (own_port) options.args = {"--port", std::to_string(readme_port)};
  server_process server;
  ASSERT_TRUE(start_server(options, server)) << server_stderr(server);
  // The port accepting may be another program's; the server's own line says it is ours.
  ASSERT_TRUE(wait_for_output(
      server, "listening at http://127.0.0.1:" + std::to_string(server.port), false, 60))
      << server_stderr(server);
  const std::string printed_host = "127.0.0.1:" + std::to_string(readme_port);
  const std::string host = "127.0.0.1:" + std::to_string(server.port);
  if (!own_port) {
    std::printf("port %d is taken on this machine: the commands run with %s in place of %s\n",
                readme_port, host.c_str(), printed_host.c_str());
  }

  int checked = 0;
  for (const std::string& printed : commands) {
    ASSERT_NE(printed.find(printed_host), std::string::npos)
        << "an example that does not talk to the server: " << printed;
    const std::string command = replace_all(printed, printed_host, host);
    program_run run;
    run.args = {"sh", "-c", command};
    run.working_dir = source_dir();  // the examples name the model by its path in the tree
    const program_result result = run_captured(run);
    ASSERT_EQ(result.exit_status, 0) << command << "\n" << result.err;
    if (command.find(host + "/load") != std::string::npos) {
      EXPECT_EQ(result.out, "Load was successful!") << command;
    } else if (command.find(host + "/inference") != std::string::npos) {
      EXPECT_EQ(inference_problem(command, result.out), "") << command;
    } else {
      ADD_FAILURE() << "an example of an endpoint this test does not know: " << command;
    }
    ++checked;
  }
  std::printf("%d README examples run\n", checked);
  EXPECT_TRUE(server_alive(server));
  discard_server(server);
}

}  // namespace
