// The fake hub of fake_hub.py, run by a test: started on loopback, asked what it was sent,
// stopped with the test.
#ifndef VELMORA_TESTS_SUPPORT_FAKE_HUB_H_
#define VELMORA_TESTS_SUPPORT_FAKE_HUB_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "hub/hub_settings.h"

// One request that the fake hub answered, as it logged it before answering.
struct fake_hub_request {
  std::string port;      // "hub" or "cdn" (the content network that large files redirect to)
  std::string method;    // "HEAD", "GET"
  std::string path;      // as sent, quoting kept
  std::string range;     // the Range header, or empty
  std::string auth;      // the Authorization header, or empty
  std::string encoding;  // the Accept-Encoding header, or empty
  int status = 0;        // the status it answered with
};

struct fake_hub {
  pid_t pid = -1;
  int input = -1;  // its standard input: closing it ends the hub
  int hub_port = 0;
  int cdn_port = 0;
  std::string folder;    // a temporary folder of its own (the log)
  std::string endpoint;  // http://127.0.0.1:<hub_port>
};

// The organisation of the fake hub's repositories and its commits.
extern const char kFakeOrg[];
std::string fake_main_commit();
std::string fake_pr_commit();
// The content of the fake hub's model.safetensors (1 MiB) and its SHA-256.
std::string fake_model_content();
std::string fake_model_sha256();

// Starts the fake hub; false with the reason in *error.
bool start_fake_hub(fake_hub* hub, std::string* error);
// Stops it and removes its folder. Safe to call twice.
void stop_fake_hub(fake_hub* hub);
// Every request answered so far, in order.
std::vector<fake_hub_request> fake_hub_requests(const fake_hub& hub);
// How many GETs asked for the named file of a repository, through the hub or (for the model)
// the content network.
int fake_hub_gets(const fake_hub& hub, const std::string& repo, const std::string& file);

// Settings that point at the fake hub, with the given cache folder; no token, online.
hub_settings fake_hub_settings(const fake_hub& hub, const std::string& cache_folder);

// A loopback port where nothing listens (bound, then closed).
int closed_port();

#endif  // VELMORA_TESTS_SUPPORT_FAKE_HUB_H_
