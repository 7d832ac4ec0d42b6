/*
 * Runs a Python script as a child process that plays the hub, and reads back what it was asked.
 * start_fake_hub connects two pipes to the child, learns its ports from the first line it prints
 * and names a log file for it in a temporary folder. The request functions read that log anew on
 * each call. stop_fake_hub deletes the folder, so requests must be read before it.
 */
#include "tests/support/fake_hub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/hex_text.h"
#include "tests/support/temp_files.h"

const char kFakeOrg[] = "velmora-test";

namespace {

std::string digest_hex(const EVP_MD* kind, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, kind, nullptr);
  return hex_text(digest, length);
}

}  // namespace

std::string fake_main_commit() { return digest_hex(EVP_sha1(), "velmora-test main"); }
std::string fake_pr_commit() { return digest_hex(EVP_sha1(), "velmora-test refs/pr/1"); }

std::string fake_model_content() {
  std::string content(1 << 20, '\0');
  // The i >> 9 term shifts the pattern every 512 bytes: byte 512 is 3585 % 251 = 71, where i * 7
  // alone gives 70. The content so repeats after 251 * 512 = 128512 bytes instead of 251.
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>((i * 7 + (i >> 9)) % 251);
  return content;
}

std::string fake_model_sha256() { return digest_hex(EVP_sha256(), fake_model_content()); }

bool start_fake_hub(fake_hub* hub, std::string* error) {
  hub->folder = make_temp_dir("velmora-fake-hub-");
  if (hub->folder.empty()) {
    *error = "cannot make a temporary folder";
    return false;
  }
  const std::string script = std::string(VELMORA_SOURCE_DIR) + "/tests/support/fake_hub.py";
  const std::string log = hub->folder + "/requests.log";
  int to_child[2], from_child[2];
  // Close-on-exec keeps the original pipe ends out of the child. If it held the write end of its
  // own input, it would never see that input close. The copies that dup2 makes stay open.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
    *error = "cannot make pipes";
    return false;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    execlp("python3", "python3", script.c_str(), log.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  // With this end still open here, a child that died early would not show as end of input below.
  close(from_child[1]);
  // Stored before the result of fork is checked, so that stop_fake_hub can clean up after a failed
  // start too.
  hub->pid = pid;
  hub->input = to_child[1];
  if (pid < 0) {
    *error = "cannot start python3";
    close(from_child[0]);
    return false;
  }
  // The first line says the ports once both listen.
  std::string line;
  pollfd ready{from_child[0], POLLIN, 0};
  char c;
  // The 20 seconds limit the wait for each byte, not for the whole line.
  while (line.find('\n') == std::string::npos && poll(&ready, 1, 20000) > 0 &&
         read(from_child[0], &c, 1) == 1) {
    line += c;
  }
  close(from_child[0]);
  if (std::sscanf(line.c_str(), "hub=%d cdn=%d", &hub->hub_port, &hub->cdn_port) != 2) {
    *error = "the fake hub " + script + " did not start (it said '" + line + "')";
    stop_fake_hub(hub);
    return false;
  }
  hub->endpoint = "http://127.0.0.1:" + std::to_string(hub->hub_port);
  return true;
}

void stop_fake_hub(fake_hub* hub) {
  if (hub->input >= 0) close(hub->input);
  hub->input = -1;
  // kill with -1 would signal every process it may reach, hence the test. Waiting for the child
  // before removing the folder ensures that it no longer writes its log there.
  if (hub->pid > 0) {
    kill(hub->pid, SIGTERM);
    waitpid(hub->pid, nullptr, 0);
  }
  hub->pid = -1;
  if (!hub->folder.empty()) remove_tree(hub->folder);
  hub->folder.clear();
}

std::vector<fake_hub_request> fake_hub_requests(const fake_hub& hub) {
  std::vector<fake_hub_request> requests;
  std::ifstream log(hub.folder + "/requests.log");
  std::string line;
  while (std::getline(log, line)) {
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    // A line that is not complete JSON, such as one still being written, is skipped rather than
    // thrown on.
    if (entry.is_discarded()) continue;
    requests.push_back({entry.value("port", ""), entry.value("method", ""), entry.value("path", ""),
                        entry.value("range", ""), entry.value("auth", ""),
                        entry.value("encoding", ""), entry.value("status", 0)});
  }
  return requests;
}

int fake_hub_gets(const fake_hub& hub, const std::string& repo, const std::string& file) {
  int count = 0;
  const std::string hub_path = std::string("/") + kFakeOrg + "/" + repo + "/resolve/";
  const std::string cdn_path = "/" + repo + "/";
  for (const fake_hub_request& request : fake_hub_requests(hub)) {
    if (request.method != "GET") continue;
    const std::string path = request.path.substr(0, request.path.find('?'));
    const std::string tail = "/" + file;
    const bool ends_with_file = path.size() > tail.size() &&
                                path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
    // /velmora-test/tiny/resolve/main/config.json counts for repo tiny and file config.json,
    // whatever the revision. A model fetched with a GET to each port counts twice.
    if (request.port == "hub" && path.rfind(hub_path, 0) == 0 && ends_with_file) ++count;
    if (request.port == "cdn" && file == "model.safetensors" && path.rfind(cdn_path, 0) == 0)
      ++count;
  }
  return count;
}

hub_settings fake_hub_settings(const fake_hub& hub, const std::string& cache_folder) {
  hub_settings settings;
  settings.endpoint = hub.endpoint;
  settings.cache_folder = cache_folder;
  return settings;
}

int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 here, which lets the system pick a free one; getsockname then tells which.
  // Nothing reserves it after close.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}
