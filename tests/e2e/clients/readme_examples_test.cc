// The README's examples and recipes, run as printed there against a running server: every
// ```sh or ```js block of a section below is run, and what it prints on standard output is
// compared with the untagged block printed right after it (or must be nothing when none
// follows). Trailing line feeds do not count, since a printed block always ends in one. A
// ```sh block that starts the server (build/velmora-server ...) gives the options of the
// section's server, and the blocks above it run before that server starts (they make what it
// needs, such as its key file); without one the section's server runs with the options the
// test names. The server runs in the folder the commands run in. A ```python block is a
// program that the commands after it run: it is saved, not run, under the file name that its
// first line names ("# live_file.py: ...") in the folder the commands run in.
//
// The server listens on the port the commands name (8080) when that port is free; on a machine
// where something else holds it, the commands run with the server's port in its place, and the
// test says so.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/librivox.h"
#include "tests/support/program_runner.h"
#include "tests/support/server_process.h"
#include "tests/support/subtitle_cues.h"
#include "tests/support/temp_files.h"

namespace {

constexpr int readme_port = 8080;
const char server_command[] = "build/velmora-server";

struct readme_block {
  std::string section;  // the nearest heading above it, such as "## Example"
  std::string lang;     // the fence's info string: "sh", "js", or "" for printed output
  std::string text;     // its lines, each with its line feed, without the fence's indentation
};

// Every fenced block of the README, also those indented inside a list item.
std::vector<readme_block> fenced_blocks(const std::string& readme) {
  std::vector<readme_block> blocks;
  std::istringstream in(readme);
  std::string line, section;
  bool in_block = false;
  size_t indent = 0;
  while (std::getline(in, line)) {
    const size_t first = std::min(line.find_first_not_of(' '), line.size());
    const bool fence = line.compare(first, 3, "```") == 0;
    if (in_block) {
      if (fence) {
        in_block = false;
      } else {
        blocks.back().text += line.substr(std::min(first, indent)) + "\n";
      }
    } else if (fence) {
      blocks.push_back({section, line.substr(first + 3), ""});
      in_block = true;
      indent = first;
    } else if (line.rfind("## ", 0) == 0 || line.rfind("### ", 0) == 0) {
      section = line;
    }
  }
  return blocks;
}

struct readme_step {
  std::string lang;      // "sh", "js", or "python" for a program saved for later steps
  std::string command;   // the block as printed
  std::string expected;  // the printed output after it, empty when none follows
};

struct readme_section {
  std::vector<std::string> server_args;  // the options of its server command, if it has one
  std::vector<readme_step> setup;        // the steps above its server command
  std::vector<readme_step> steps;        // the steps that talk to the server
};

// The steps of one section; false, with the reason, when it is missing or malformed.
bool section_of(const std::vector<readme_block>& blocks, const std::string& heading,
                readme_section& section, std::string& problem) {
  bool found = false, output_allowed = false, server_found = false;
  for (const readme_block& block : blocks) {
    if (block.section != heading) continue;
    found = true;
    if (block.lang == "sh" && block.text.rfind(server_command, 0) == 0) {
      if (server_found) {
        problem = "two server commands in " + heading;
        return false;
      }
      server_found = true;
      std::istringstream words(block.text.substr(sizeof server_command - 1));
      for (std::string word; words >> word;) section.server_args.push_back(word);
      section.setup.swap(section.steps);
      output_allowed = false;
    } else if (block.lang == "sh" || block.lang == "js") {
      section.steps.push_back({block.lang, block.text, ""});
      output_allowed = true;
    } else if (block.lang == "python") {
      section.steps.push_back({block.lang, block.text, ""});
      output_allowed = false;
    } else if (block.lang.empty()) {
      if (!output_allowed) {
        problem = "printed output that follows no command in " + heading + ":\n" + block.text;
        return false;
      }
      section.steps.back().expected = block.text;
      output_allowed = false;
    }
  }
  if (!found || section.steps.empty()) {
    problem = "no command under \"" + heading + "\"";
    return false;
  }
  for (const std::string& arg : section.server_args) {
    if (arg == "--port") {
      problem = "the server command of " + heading + " names a port";
      return false;
    }
  }
  return true;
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

std::string without_trailing_line_feeds(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The value that a command gives a form field with -F name="value" or -F name=value.
std::string field_value(const std::string& command, const std::string& name) {
  const std::regex pattern("-F +" + name + "=(\"([^\"]*)\"|([^ ]*))");
  std::smatch m;
  if (!std::regex_search(command, m, pattern)) return "";
  return m[2].matched ? m[2].str() : m[3].str();
}

// What is wrong with the output of an inference command for the LibriVox clip it uploads;
// empty when it is right.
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

// The checks of the "## Example" commands beyond their printed output: each is one curl
// command whose answer is what it asked for.
void check_example_answer(const std::string& command, const std::string& host,
                          const std::string& out) {
  ASSERT_EQ(without_trailing_line_feeds(command).find('\n'), std::string::npos)
      << "one command per example: " << command;
  if (command.find(host + "/load") != std::string::npos) {
    EXPECT_EQ(out, "Load was successful!") << command;
  } else if (command.find(host + "/inference") != std::string::npos) {
    EXPECT_EQ(inference_problem(command, out), "") << command;
  } else {
    ADD_FAILURE() << "an example of an endpoint this test does not know: " << command;
  }
}

std::string librivox_path(const std::string& suffix) { return librivox_clip_named(suffix).path; }

// The files the recipes name, made from the LibriVox clips in dir: talk.mp4, a small video
// (black picture, AAC sound), and speech.mp3.
bool make_recipe_files(const std::string& dir, std::string& problem) {
  const std::vector<std::vector<std::string>> commands = {
      {"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "color=c=black:s=320x240:r=10",
       "-i", librivox_path("0870"), "-shortest", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
       "aac", dir + "/talk.mp4"},
      {"ffmpeg", "-v", "error", "-nostdin", "-i", librivox_path("0880"), "-c:a", "libmp3lame",
       "-b:a", "64k", dir + "/speech.mp3"},
  };
  for (const std::vector<std::string>& args : commands) {
    program_run run;
    run.args = args;
    const program_result result = run_captured(run);
    if (result.exit_status != 0) {
      problem = args.back() + " could not be made: " + result.err;
      return false;
    }
  }
  return true;
}

// Saves a ```python block under the file name of its first line, "# NAME.py: what it does",
// as a step that prints nothing; fails, saying why, without such a line.
program_result saved_program(const std::string& dir, const std::string& program) {
  program_result result;
  result.started = true;
  std::smatch m;
  const std::string first_line = program.substr(0, program.find('\n'));
  if (!std::regex_match(first_line, m, std::regex("# ([A-Za-z0-9_.-]+\\.py)(:.*)?"))) {
    result.err = "a python block whose first line names no file: " + first_line;
  } else if (!write_file(dir + "/" + m[1].str(), program)) {
    result.err = "cannot write " + m[1].str();
  } else {
    result.exit_status = 0;
  }
  return result;
}

// How a section is run.
struct section_run {
  std::string working_dir;               // empty: a fresh folder with the recipe files
  std::vector<std::string> server_args;  // when the section starts no server of its own
  // The part of a command's output that the README shows; null: all of it.
  std::function<std::string(const std::string& out)> shown;
  // Checks the folder once every command has run; may be null.
  std::function<void(const std::string& dir)> after;
  std::vector<std::string> env;  // "NAME=value" entries for the commands' environment
};

// Runs the README section with this heading and compares every command's output with what
// the README prints.
void run_section(const std::string& heading, const section_run& how = {}) {
  std::string problem;
  readme_section section;
  ASSERT_TRUE(
      section_of(fenced_blocks(read_file(source_dir() + "/README.md")), heading, section, problem))
      << problem;

  std::string dir = how.working_dir;
  const bool own_dir = dir.empty();
  if (own_dir) {
    dir = make_temp_dir("velmora-readme-");
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(make_recipe_files(dir, problem)) << problem;
  }

  int step_number = 0;
  const auto run_step = [&](const std::string& lang, const std::string& command) {
    program_run run;
    if (lang == "python") return saved_program(dir, command);
    if (lang == "sh") {
      run.args = {"sh", "-e", "-c", command};
    } else {
      const std::string script = dir + "/step-" + std::to_string(++step_number) + ".mjs";
      if (!write_file(script, command)) return program_result{};
      run.args = {"node", script};
    }
    run.working_dir = dir;
    run.env = how.env;
    run.time_limit_s = 300;
    return run_captured(run);
  };
  for (const readme_step& step : section.setup) {
    SCOPED_TRACE(step.command);
    const program_result result = run_step(step.lang, step.command);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(without_trailing_line_feeds(result.out), without_trailing_line_feeds(step.expected))
        << result.err;
  }

  server_options options;
  options.working_dir = dir;
  options.args = section.server_args.empty() ? how.server_args : section.server_args;
  const bool own_port = port_is_free(readme_port);
  if (own_port) {
    options.args.insert(options.args.end(), {"--port", std::to_string(readme_port)});
  }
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

  for (const readme_step& step : section.steps) {
    const std::string command = replace_all(step.command, printed_host, host);
    SCOPED_TRACE(command);
    const program_result result = run_step(step.lang, command);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const std::string shown = how.shown ? how.shown(result.out) : result.out;
    EXPECT_EQ(without_trailing_line_feeds(shown), without_trailing_line_feeds(step.expected))
        << result.out << result.err;
    if (heading == "## Example") check_example_answer(command, host, result.out);
  }
  if (how.after) how.after(dir);
  std::printf("%zu commands of \"%s\" run\n", section.steps.size(), heading.c_str());
  EXPECT_TRUE(server_alive(server));
  discard_server(server);
  if (own_dir) remove_tree(dir);
}

// The brightest luma value of the picture one second into a video (16 is black).
int brightest_at_one_second(const std::string& video) {
  program_run run;
  run.args = {"ffmpeg",   "-v",   "error",
              "-nostdin", "-ss",  "1",
              "-i",       video,  "-frames:v",
              "1",        "-vf",  "signalstats,metadata=print:key=lavfi.signalstats.YMAX:file=-",
              "-f",       "null", "-"};
  const program_result result = run_captured(run);
  std::smatch m;
  if (!std::regex_search(result.out, m, std::regex("YMAX=([0-9]+)"))) return -1;
  return std::stoi(m[1].str());
}

// An event stream without its comment lines (":" and the blank line that ends the comment),
// which the server sends whenever the stream has been quiet for a while.
std::string without_event_comments(const std::string& stream) {
  std::istringstream in(stream);
  std::string kept, line;
  bool after_comment = false;
  while (std::getline(in, line)) {
    const bool comment = !line.empty() && line[0] == ':';
    if (!comment && !(after_comment && line.empty())) kept += line + "\n";
    after_comment = comment;
  }
  return kept;
}

// The folder of a python3 that imports websockets: the one on PATH, or else Debian's own, which
// sees Debian's python3-websockets where another python (pyenv, a venv) comes first on PATH.
// Empty when neither does.
std::string websockets_python_dir() {
  for (const char* python : {"python3", "/usr/bin/python3"}) {
    program_run run;
    run.args = {python, "-c", "import sys, websockets; print(sys.executable)"};
    const program_result result = run_captured(run);
    const std::string executable = without_trailing_line_feeds(result.out);
    if (result.exit_status == 0 && executable.find('/') != std::string::npos) {
      return executable.substr(0, executable.rfind('/'));
    }
  }
  return "";
}

TEST(readme_examples, RunAsPrintedAndAnswerWhatTheyAsk) {
  // The examples name the model by its path in the tree, and talk to the server as `make run`
  // starts it: the neural model by its hub name, fetched or from the cache.
  section_run how;
  how.working_dir = source_dir();
  how.server_args = {"--convert", "-m", "hf:facebook/wav2vec2-base-960h"};
  run_section("## Example", how);
}

TEST(readme_examples, StreamingAsPrintedWithoutItsComments) {
  section_run how;
  how.shown = without_event_comments;
  run_section("## Streaming", how);
}

TEST(readme_recipes, HostedApiClients) {
  run_section("### Clients of the hosted transcription API");
}

TEST(readme_recipes, SubtitlesForAVideo) {
  section_run how;
  how.after = [](const std::string& dir) {
    // The burned-in cues show as bright text on the black picture.
    EXPECT_EQ(brightest_at_one_second(dir + "/talk.mp4"), 16);
    EXPECT_GT(brightest_at_one_second(dir + "/talk-burned.mp4"), 100);
  };
  run_section("### Subtitles for a video", how);
}

TEST(readme_recipes, LiveTranscriptionOfAFile) {
  const std::string python_dir = websockets_python_dir();
  ASSERT_FALSE(python_dir.empty()) << "no python3 imports websockets (scripts/install-deps)";
  const char* path = std::getenv("PATH");
  section_run how;
  how.env = {"PATH=" + python_dir + ":" + (path ? path : "/usr/bin:/bin")};
  run_section("### A file at real-time pace", how);
}

TEST(readme_recipes, Troubleshooting) { run_section("## Troubleshooting"); }

}  // namespace
