// The Debian package as an installation sees it: built by CPack from this build folder, its
// control fields and files checked, and the unpacked program run outside the source tree with
// the installed model, as its systemd unit runs it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/http_session.h"
#include "tests/support/librivox.h"
#include "tests/support/program_runner.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_files.h"

namespace {

const std::string kProgram = "/usr/bin/velmora-server";
const std::string kModel = "/usr/share/velmora/models/quav-base.en.bin";
const std::string kUnit = "/usr/lib/systemd/system/velmora-server.service";
const std::string kModelCheck = "/usr/lib/velmora/velmora-model-check";
const std::string kFetch = "/usr/bin/velmora-fetch";
// What the unit serves: the neural model, fetched into the unit's cache on its first start.
const std::string kServedModel = "hf:facebook/wav2vec2-base-960h";
const std::string kCopyright = "/usr/share/doc/velmora-server/copyright";
const std::string kChangelog = "/usr/share/doc/velmora-server/changelog.gz";
const std::string kManual = "/usr/share/man/man1/velmora-server.1.gz";
const std::string kDefaults = "/etc/default/velmora-server";

// Share of the reference that must come back from the clip as an MP3 of 24 kbit/s, which
// costs the engine several words: most of them, as in the transport tests.
constexpr double kMinimumMatch = 0.5;

program_result run_tool(std::vector<std::string> args, int time_limit_s = 120) {
  program_run run;
  run.args = std::move(args);
  run.time_limit_s = time_limit_s;
  return run_captured(run);
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> words_split(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// "Field: value" lines of dpkg-deb -f; continuation lines start with a blank.
std::map<std::string, std::string> control_fields(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::string last;
  for (const std::string& line : lines_of(text)) {
    if (!line.empty() && line[0] == ' ' && !last.empty()) {
      fields[last] += "\n" + line;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    last = line.substr(0, colon);
    fields[last] = trimmed(line.substr(colon + 1));
  }
  return fields;
}

// The paragraphs of a file of control fields, such as a copyright file: parted by blank lines.
std::vector<std::map<std::string, std::string>> control_paragraphs(const std::string& text) {
  std::vector<std::map<std::string, std::string>> paragraphs;
  std::string paragraph;
  for (const std::string& line : lines_of(text + "\n")) {
    if (trimmed(line).empty()) {
      if (!paragraph.empty()) paragraphs.push_back(control_fields(paragraph));
      paragraph.clear();
    } else {
      paragraph += line + "\n";
    }
  }
  if (!paragraph.empty()) paragraphs.push_back(control_fields(paragraph));
  return paragraphs;
}

// Package names of a relation field such as Depends ("a (>= 1), b | c"), alternatives included.
std::set<std::string> relation_names(const std::string& field) {
  std::set<std::string> names;
  std::string item;
  std::istringstream in(field);
  while (std::getline(in, item, ',')) {
    std::istringstream alternatives(item);
    for (std::string alternative; std::getline(alternatives, alternative, '|');) {
      const std::string name =
          trimmed(alternative).substr(0, trimmed(alternative).find_first_of(" (:"));
      if (!name.empty()) names.insert(name);
    }
  }
  return names;
}

// The Debian package that owns a library file. On a merged-/usr system the loader may name
// /lib/... while the package lists /usr/lib/... or the other way round.
std::string owning_package(const std::string& path) {
  std::vector<std::string> candidates = {path};
  if (path.rfind("/usr/lib/", 0) == 0) candidates.push_back(path.substr(4));
  if (path.rfind("/lib/", 0) == 0) candidates.push_back("/usr" + path);
  for (const std::string& candidate : candidates) {
    const program_result owner = run_tool({"dpkg-query", "-S", candidate});
    if (owner.exit_status != 0) continue;
    for (const std::string& line : lines_of(owner.out)) {
      if (line.rfind("diversion ", 0) == 0) continue;
      return line.substr(0, line.find(':'));
    }
  }
  return "";
}

// [Section] key=value lines of a systemd unit; later keys of the same name are appended.
using unit_file = std::map<std::string, std::map<std::string, std::string>>;

unit_file parse_unit(const std::string& text) {
  unit_file unit;
  std::string section;
  for (const std::string& raw : lines_of(text)) {
    const std::string line = trimmed(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string& value = unit[section][trimmed(line.substr(0, equals))];
    value += (value.empty() ? "" : " ") + trimmed(line.substr(equals + 1));
  }
  return unit;
}

// KEY=value assignments as systemd reads them from an EnvironmentFile= (one a line, "#"
// comments and blank lines skipped) or from Environment= values (blank-separated); one pair of
// double quotes around a value is taken off.
std::map<std::string, std::string> assignments(const std::string& text, bool one_per_line) {
  std::map<std::string, std::string> values;
  std::vector<std::string> items = one_per_line ? lines_of(text) : words_split(text);
  for (const std::string& raw : items) {
    const std::string item = trimmed(raw);
    if (item.empty() || item[0] == '#' || item[0] == ';') continue;
    const size_t equals = item.find('=');
    if (equals == std::string::npos) continue;
    std::string value = item.substr(equals + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    values[item.substr(0, equals)] = value;
  }
  return values;
}

// ExecStart's words as systemd passes them (systemd.service(5), "Command lines"): "${NAME}" is
// the variable's value within its word, and a word that is "$NAME" alone is the value split at
// blanks (none when it is empty).
std::vector<std::string> expanded_command(const std::string& exec_start,
                                          const std::map<std::string, std::string>& env) {
  auto value_of = [&env](const std::string& name) {
    const auto found = env.find(name);
    return found == env.end() ? std::string() : found->second;
  };
  std::vector<std::string> command;
  for (std::string word : words_split(exec_start)) {
    if (word.size() > 1 && word[0] == '$' && word[1] != '{') {
      for (const std::string& part : words_split(value_of(word.substr(1)))) {
        command.push_back(part);
      }
      continue;
    }
    for (size_t at; (at = word.find("${")) != std::string::npos;) {
      const size_t end = word.find('}', at);
      if (end == std::string::npos) break;
      word.replace(at, end - at + 1, value_of(word.substr(at + 2, end - at - 2)));
    }
    command.push_back(word);
  }
  return command;
}

// The unit's command as systemd starts it: Environment= first, then the environment file's
// text over it.
std::vector<std::string> unit_command(unit_file& unit, const std::string& environment_file) {
  std::map<std::string, std::string> env = assignments(unit["Service"]["Environment"], false);
  for (const auto& [name, value] : assignments(environment_file, true)) env[name] = value;
  return expanded_command(unit["Service"]["ExecStart"], env);
}

// Whether text names option as a word of its own: after a blank, and not followed by more of
// an option's name ("--max-live" is not "--max-live-sessions").
bool names_option(const std::string& text, const std::string& option) {
  for (size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
    const size_t end = at + option.size();
    const bool starts = at > 0 && text[at - 1] == ' ';
    const bool ends = end == text.size() ||
                      !(std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-');
    if (starts && ends) return true;
  }
  return false;
}

std::string value_after(const std::vector<std::string>& words, const std::string& option) {
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == option) return words[i + 1];
  }
  return "";
}

class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch = new std::string(make_temp_dir("velmora-package-"));
    deb = new std::string;
    root = new std::string(*scratch + "/root");
    problem = new std::string;
    const std::string out = *scratch + "/out";
    const program_result built =
        run_tool({VELMORA_CPACK, "-G", "DEB", "--config",
                  std::string(VELMORA_BUILD_DIR) + "/CPackConfig.cmake", "-B", out},
                 300);
    if (built.exit_status != 0) {
      *problem = "cpack failed:\n" + built.out + built.err;
      return;
    }
    if (DIR* folder = opendir(out.c_str())) {
      while (dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.size() > 4 && name.substr(name.size() - 4) == ".deb") {
          if (!deb->empty()) *problem = "more than one package: " + *deb + ", " + name;
          *deb = out + "/" + name;
        }
      }
      closedir(folder);
    }
    if (deb->empty()) *problem = "cpack made no .deb:\n" + built.out;
    if (!problem->empty()) return;
    const program_result unpacked = run_tool({"dpkg-deb", "-x", *deb, *root});
    if (unpacked.exit_status != 0) *problem = "dpkg-deb -x failed:\n" + unpacked.err;
  }
  static void TearDownTestSuite() {
    remove_tree(*scratch);
    delete scratch;
    delete deb;
    delete root;
    delete problem;
  }
  void SetUp() override { ASSERT_EQ(*problem, ""); }

  static unit_file unit() { return parse_unit(read_file(*root + kUnit)); }
  // The environment file as the package installs it.
  static std::string defaults() { return read_file(*root + kDefaults); }

  static std::string* scratch;
  static std::string* deb;
  static std::string* root;
  static std::string* problem;
};

std::string* Package::scratch = nullptr;
std::string* Package::deb = nullptr;
std::string* Package::root = nullptr;
std::string* Package::problem = nullptr;

TEST_F(Package, ControlFieldsNameThePackagesItRunsOn) {
  const program_result info = run_tool({"dpkg-deb", "-f", *deb});
  ASSERT_EQ(info.exit_status, 0) << info.err;
  std::map<std::string, std::string> fields = control_fields(info.out);
  EXPECT_EQ(fields["Package"], "velmora-server");
  EXPECT_EQ(fields["Version"], VELMORA_VERSION);
  EXPECT_EQ(fields["Architecture"], trimmed(run_tool({"dpkg", "--print-architecture"}).out));
  EXPECT_EQ(fields["Section"], "sound");
  // A name and an address, as Debian's tools (and its bug reports) read the field.
  const std::regex name_and_address(R"([^<>]*[^<> ] <[^<>@ ]+@[^<>@ ]+>)");
  EXPECT_TRUE(std::regex_match(fields["Maintainer"], name_and_address)) << fields["Maintainer"];
  EXPECT_NE(trimmed(fields["Description"]), "");

  const std::set<std::string> depends = relation_names(fields["Depends"]);
  // The model's data files, which no linker sees, and the libraries of the recogniser and the
  // audio reader.
  // The neural recogniser's oneDNN and the hub's HTTP client too.
  for (const char* name : {"pocketsphinx-en-us", "libpocketsphinx3", "libsphinxbase3",
                           "libsndfile1", "libdnnl2", "libcurl4"}) {
    EXPECT_EQ(depends.count(name), 1u) << name << " missing in " << fields["Depends"];
  }
  // The transport is built in (Boost's HTTP parts are headers only); cpp-httplib is the tests'
  // client and no part of what is installed.
  for (const std::string& name : depends) {
    EXPECT_NE(name.rfind("libcpp-httplib", 0), 0u) << fields["Depends"];
  }

  // Every library the installed program is linked with comes from a package that it depends
  // on.
  const std::string program = *root + kProgram;
  const program_result dynamic = run_tool({"objdump", "-p", program});
  ASSERT_EQ(dynamic.exit_status, 0) << dynamic.err;
  const program_result loader = run_tool({"ldd", program});
  ASSERT_EQ(loader.exit_status, 0) << loader.err;
  std::map<std::string, std::string> resolved;  // soname -> path
  for (const std::string& line : lines_of(loader.out)) {
    const std::vector<std::string> words = words_split(line);
    if (words.size() >= 3 && words[1] == "=>") resolved[words[0]] = words[2];
  }
  int needed = 0;
  for (const std::string& line : lines_of(dynamic.out)) {
    const std::vector<std::string> words = words_split(line);
    if (words.size() != 2 || words[0] != "NEEDED") continue;
    ++needed;
    SCOPED_TRACE(words[1]);
    ASSERT_EQ(resolved.count(words[1]), 1u) << loader.out;
    const std::string owner = owning_package(resolved[words[1]]);
    ASSERT_NE(owner, "");
    EXPECT_EQ(depends.count(owner), 1u) << owner << " missing in " << fields["Depends"];
  }
  EXPECT_GE(needed, 4);

  // Conversion is optional: the server runs without ffmpeg unless --convert is given.
  EXPECT_EQ(relation_names(fields["Recommends"]).count("ffmpeg"), 1u) << fields["Recommends"];
  EXPECT_EQ(depends.count("ffmpeg"), 0u);
}

// Debian's own checker of packages finds nothing it calls an error (no bogus mail host, a
// changelog, a manual page, description lines that fit, maintainer scripts in debhelper's
// forms, configuration files marked as such).
TEST_F(Package, LintianFindsNoErrors) {
  const program_result lint = run_tool(
      {"lintian", "--allow-root", "--fail-on", "error", "--no-tag-display-limit", *deb}, 300);
  ASSERT_TRUE(lint.started) << "lintian is missing (scripts/install-deps)";
  EXPECT_EQ(lint.exit_status, 0) << lint.out << lint.err;
  for (const std::string& line : lines_of(lint.out)) {
    EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
  }
}

TEST_F(Package, HoldsTheProgramTheModelTheUnitAndTheCopyrightOnly) {
  const program_result listing = run_tool({"dpkg-deb", "-c", *deb});
  ASSERT_EQ(listing.exit_status, 0) << listing.err;
  std::map<std::string, std::string> files;  // path -> mode of every non-folder entry
  for (const std::string& line : lines_of(listing.out)) {
    const std::vector<std::string> words = words_split(line);
    ASSERT_EQ(words.size(), 6u) << line;
    const std::string& mode = words[0];
    const std::string& path = words[5];
    EXPECT_EQ(words[1], "root/root") << line;
    EXPECT_TRUE(path.rfind("./usr/", 0) == 0 || path.rfind("./etc/", 0) == 0) << line;
    if (mode[0] != 'd') files[path.substr(1)] = mode;
  }
  std::map<std::string, std::string> expected = {
      {kProgram, "-rwxr-xr-x"},   {kModelCheck, "-rwxr-xr-x"}, {kFetch, "-rwxr-xr-x"},
      {kModel, "-rw-r--r--"},     {kUnit, "-rw-r--r--"},       {kCopyright, "-rw-r--r--"},
      {kChangelog, "-rw-r--r--"}, {kManual, "-rw-r--r--"},     {kDefaults, "-rw-r--r--"}};
  EXPECT_EQ(files, expected);
  EXPECT_EQ(read_file(*root + kModel), read_file(shipped_model_path()));
  EXPECT_EQ(read_file(*root + kDefaults),
            read_file(source_dir() + "/packaging/velmora-server.default"));

  // The maintainer scripts are shell scripts that dpkg can run.
  const std::string control = *scratch + "/control";
  ASSERT_EQ(run_tool({"dpkg-deb", "-e", *deb, control}).exit_status, 0);
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    SCOPED_TRACE(script);
    const std::string path = control + "/" + script;
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0755u);
    const program_result syntax = run_tool({"sh", "-n", path});
    EXPECT_EQ(syntax.exit_status, 0) << syntax.err;
  }
  // An upgrade keeps the operator's environment file.
  EXPECT_EQ(read_file(control + "/conffiles"), kDefaults + "\n");
}

// The changelog names this version first, signed by the package's maintainer; the manual
// page describes every option that the program's usage text lists.
TEST_F(Package, ChangelogAndManualPageMatchTheProgram) {
  const program_result changelog = run_tool({"gzip", "-dc", *root + kChangelog});
  ASSERT_EQ(changelog.exit_status, 0) << changelog.err;
  const std::vector<std::string> lines = lines_of(changelog.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            std::string("velmora-server (") + VELMORA_VERSION + ") unstable; urgency=medium");
  const std::string maintainer =
      control_fields(run_tool({"dpkg-deb", "-f", *deb}).out)["Maintainer"];
  EXPECT_NE(changelog.out.find("\n -- " + maintainer + "  "), std::string::npos) << changelog.out;

  const program_result manual = run_tool({"gzip", "-dc", *root + kManual});
  ASSERT_EQ(manual.exit_status, 0) << manual.err;
  std::string page = manual.out;
  for (size_t at; (at = page.find("\\-")) != std::string::npos;) page.replace(at, 2, "-");
  EXPECT_NE(page.find(VELMORA_VERSION), std::string::npos);
  const program_result usage = run_tool({*root + kProgram, "--help"});
  int options = 0;
  for (const std::string& line : lines_of(usage.err)) {
    for (const std::string& word : words_split(line)) {
      if (word.rfind("--", 0) != 0) continue;
      const std::string option = word.substr(0, word.find_first_of(",="));
      ++options;
      EXPECT_TRUE(names_option(page, option)) << option << " is not in the manual page";
    }
  }
  EXPECT_GE(options, 45);
}

// The copyright file of the source tree, in Debian's machine-readable format: a header that
// names the format and the program, a paragraph for all files with their copyright and
// license, and the text of every license it names.
TEST_F(Package, CopyrightIsTheProjectsInDebiansMachineReadableFormat) {
  const std::string text = read_file(*root + kCopyright);
  EXPECT_EQ(text, read_file(source_dir() + "/packaging/copyright"));
  const auto paragraphs = control_paragraphs(text);
  ASSERT_GE(paragraphs.size(), 2u) << text;
  auto header = paragraphs[0];
  EXPECT_EQ(header["Format"], "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
  EXPECT_EQ(header["Upstream-Name"], "velmora server");
  std::set<std::string> named;      // license short names of the Files paragraphs
  std::set<std::string> with_text;  // those whose text is given
  bool all_files = false;
  for (size_t i = 1; i < paragraphs.size(); ++i) {
    auto paragraph = paragraphs[i];
    const std::string& license = paragraph["License"];
    const size_t line_end = license.find('\n');
    const std::string name = trimmed(license.substr(0, line_end));
    ASSERT_NE(name, "") << "a paragraph without a license:\n" << text;
    if (line_end != std::string::npos) with_text.insert(name);
    if (paragraph.count("Files") == 0) continue;
    named.insert(name);
    EXPECT_NE(trimmed(paragraph["Copyright"]), "") << text;
    if (trimmed(paragraph["Files"]) == "*") all_files = true;
  }
  EXPECT_TRUE(all_files) << "no paragraph for all files:\n" << text;
  for (const std::string& name : named) {
    EXPECT_EQ(with_text.count(name), 1u) << "no text for the license " << name;
  }
}

TEST_F(Package, UnitRunsTheInstalledProgramAndModelAsADynamicUser) {
  unit_file u = unit();
  ASSERT_EQ(u.count("Service"), 1u) << read_file(*root + kUnit);
  auto& service = u["Service"];
  EXPECT_EQ(service["DynamicUser"], "yes");
  EXPECT_EQ(service.count("User"), 0u);
  EXPECT_EQ(u["Install"]["WantedBy"], "multi-user.target");
  // The options come from the environment file, and without it from the unit's defaults: the
  // same either way as installed.
  EXPECT_EQ(service["EnvironmentFile"], "-" + kDefaults);
  const std::vector<std::string> command = unit_command(u, defaults());
  EXPECT_EQ(unit_command(u, ""), command);
  ASSERT_FALSE(command.empty());
  EXPECT_EQ(command[0], kProgram);
  EXPECT_EQ(value_after(command, "-m"), kServedModel);
  // The hub's cache is the service's own folder, kept across restarts.
  EXPECT_EQ(service["CacheDirectory"], "velmora");
  EXPECT_EQ(assignments(service["Environment"], false)["HF_HOME"], "/var/cache/velmora");
  EXPECT_EQ(value_after(command, "--host"), "127.0.0.1");
  EXPECT_EQ(value_after(command, "--port"), "8080");
  EXPECT_EQ(command.back(), "--convert");
  // systemctl reload sends the signal on which the server loads its model again.
  EXPECT_EQ(service["ExecReload"], "/bin/kill -HUP $MAINPID");
  EXPECT_NE(service["MemoryMax"], "");
  // Every absolute path the unit names is in the package.
  for (const std::string& word : command) {
    if (word[0] == '/') {
      EXPECT_TRUE(path_exists(*root + word)) << word;
    }
  }
  ASSERT_NE(service["WorkingDirectory"], "");
  EXPECT_TRUE(path_exists(*root + service["WorkingDirectory"]));

  // systemd reads every line (it warns about unknown keys and bad values on standard error)
  // and rates the sandbox at most 2.0 on its scale of exposure from 0 to 10.
  const program_result rating =
      run_tool({"systemd-analyze", "security", "--offline=yes", "--threshold=20", *root + kUnit});
  EXPECT_EQ(rating.exit_status, 0) << rating.out;
  EXPECT_EQ(rating.err, "");
}

struct unpacked_run {
  std::string name;
  bool as_the_unit;    // the unit's command and folder; otherwise no options, an empty folder
  std::string upload;  // "wav" or "mp3"
};

// The resident peak of a running process, bytes (VmHWM); 0 when it cannot be read.
uint64_t resident_peak(pid_t pid) {
  for (const std::string& line : lines_of(read_file("/proc/" + std::to_string(pid) + "/status"))) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A systemd size such as "3G" or "512M", bytes.
uint64_t systemd_bytes(const std::string& size) {
  const std::string units = "KMGT";
  const size_t unit = size.empty() ? std::string::npos : units.find(size.back());
  const uint64_t number = std::stoull(size);
  return unit == std::string::npos ? number : number << (10 * (unit + 1));
}

TEST_F(Package, UnpackedProgramTranscribesOutsideTheSourceTree) {
  const librivox_clip clip = librivox_clip_named("0920");
  const std::string mp3 = *scratch + "/clip.mp3";
  const program_result encoded =
      run_tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", clip.path, mp3});
  ASSERT_EQ(encoded.exit_status, 0) << encoded.err;

  const unpacked_run runs[] = {
      // The unit's --convert takes any audio ffmpeg reads; its environment file, edited as an
      // operator edits it, moves the port.
      {"the unit's command and environment file in its working folder", true, mp3},
      // The default model path finds the installed model beside the program.
      {"no options in an empty folder", false, clip.path},
  };
  for (const unpacked_run& r : runs) {
    SCOPED_TRACE(r.name);
    server_options options;
    options.program = *root + kProgram;
    int port = 0;
    if (r.as_the_unit) {
      unit_file u = unit();
      port = free_loopback_port();
      const std::string edited =
          std::regex_replace(defaults(), std::regex("\nVELMORA_PORT=8080\n"),
                             "\nVELMORA_PORT=" + std::to_string(port) + "\n");
      ASSERT_NE(edited, defaults());
      const std::vector<std::string> command = unit_command(u, edited);
      ASSERT_FALSE(command.empty());
      EXPECT_EQ(value_after(command, "--port"), std::to_string(port));
      for (size_t i = 1; i < command.size(); ++i) {
        std::string word = command[i];
        if (word[0] == '/') word = *root + word;
        options.args.push_back(word);
      }
      options.working_dir = *root + u["Service"]["WorkingDirectory"];
    } else {
      options.working_dir = make_temp_dir("velmora-package-work-");
    }
    ASSERT_NE(options.working_dir.rfind(source_dir(), 0), 0u);

    server_process server;
    ASSERT_TRUE(start_server(options, server)) << server_stderr(server);
    if (port != 0) {
      EXPECT_EQ(server.port, port);
    }
    auto answer =
        post_form(server, "/inference",
                  {file_part(read_file(r.upload), r.upload.substr(r.upload.rfind('/') + 1)),
                   form_field("response_format", "json")});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    const auto body = nlohmann::json::parse(answer->body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("text")) << answer->body;
    // The unit's neural model gets nearly every word of the MP3, pocketsphinx most.
    EXPECT_GE(word_match_ratio(words_of(clip.transcript), words_of(body["text"])),
              r.as_the_unit ? 0.9 : kMinimumMatch)
        << answer->body;
    auto health = client_for(server)->Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(nlohmann::json::parse(health->body, nullptr, false).value("model_kind", ""),
              r.as_the_unit ? "wav2vec2" : "pocketsphinx");
    EXPECT_TRUE(server_alive(server)) << server_stderr(server);
    // The unit's memory limit holds what this took, with room for what its limits allow more.
    if (r.as_the_unit) {
      const uint64_t peak = resident_peak(server.pid);
      EXPECT_GT(peak, 0u);
      EXPECT_LT(peak * 4, systemd_bytes(unit()["Service"]["MemoryMax"])) << peak;
    }
    stop_server(server);
    EXPECT_EQ(sanitizer_findings(server), "");
    discard_server(server);
    if (!r.as_the_unit) remove_tree(options.working_dir);
  }
}

}  // namespace
