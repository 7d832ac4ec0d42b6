// What the hub says of a file: the HEAD of its resolve address and the headers read from it.
#include <cstdlib>
#include <set>

#include "hub/fetch_steps.h"
#include "hub/model_cache.h"

namespace {

const char kDefaultEndpoint[] = "https://huggingface.co";

std::string resolve_address(const hub_settings& hub, const hub_model_name& name,
                            const std::string& revision, const std::string& file) {
  return hub.endpoint + "/" + name.repo_id + "/resolve/" + url_quote(revision, false) + "/" +
         url_quote(file, true);
}

// The hub's client sends its token to, and follows metadata redirects to, the same origin or
// one of the hub's own: the hub's addresses and the endpoint in use.
bool same_or_hub_host(const hub_settings& hub, const std::string& from, const std::string& to) {
  // An address without an origin is refused first, or it could equal another empty origin in the
  // set below.
  const std::string target = url_origin(to);
  if (target.empty()) return false;
  // The configured endpoint is in the set, so a mirror named by HF_ENDPOINT is treated like the
  // hub's own addresses.
  const std::set<std::string> origins = {url_origin(from), url_origin(kDefaultEndpoint),
                                         url_origin("https://hf.co"), url_origin(hub.endpoint)};
  return origins.count(target) > 0;
}

// The weak mark goes before the quotes, because it stands in front of them: W/"abc" becomes abc.
// Left in, its slash would not fit a blob's file name.
std::string normalised_etag(std::string etag) {
  if (etag.rfind("W/", 0) == 0) etag.erase(0, 2);
  while (!etag.empty() && etag.front() == '"') etag.erase(0, 1);
  while (!etag.empty() && etag.back() == '"') etag.pop_back();
  return etag;
}

}  // namespace

int64_t size_or_unknown(const std::string& text) {
  if (text.empty()) return -1;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // The whole text must be the number: "12" gives 12 and "0" gives 0, but "12ab" and "-5" give -1.
  return end && *end == '\0' && value >= 0 ? value : -1;
}

std::vector<std::string> request_headers(const hub_settings& hub, bool send_token) {
  // identity: the sizes in the answer are then those of the file itself.
  std::vector<std::string> headers = {"Accept-Encoding: identity"};
  // The one place where the token enters a request; callers decide by host whether it may.
  if (send_token && !hub.token.empty()) headers.push_back("Authorization: Bearer " + hub.token);
  return headers;
}

// The hub's own error code is tested before the bare status, so a 401 with RepoNotFound is told as
// a missing or private repository and not as a general refusal. A 404 without a code is taken to
// mean the file.
std::string status_reason(const http_answer& answer) {
  std::string reason = "HTTP " + std::to_string(answer.status);
  const std::string code = header_value(answer, "x-error-code");
  const std::string message = header_value(answer, "x-error-message");
  if (code == "RepoNotFound") {
    reason += ": no such repository, or it is private or gated and no valid token was sent";
  } else if (code == "RevisionNotFound") {
    reason += ": the repository has no such revision";
  } else if (code == "EntryNotFound" || (answer.status == 404 && code.empty())) {
    reason += ": the repository has no such file at this revision";
  } else if (code == "GatedRepo") {
    reason += ": the repository is gated and the token sent has not been granted access";
  } else if (answer.status == 401 || answer.status == 403) {
    reason += ": access refused (HF_TOKEN, or $HF_HOME/token, gives the token sent)";
  }
  if (!message.empty()) reason += " (the hub says: " + message + ")";
  return reason;
}
head_outcome ask_metadata(const fetch_run& run, const std::string& revision, file_plan* plan,
                          std::string* why) {
  const hub_settings& hub = run.options.hub;
  plan->url = resolve_address(hub, run.name, revision, plan->file);
  std::string current = plan->url;
  http_answer answer;
  // Each turn is one HEAD. The first request and 20 followed redirects make 21 requests at most;
  // one more redirect gives up. The loop is left by break with the last answer in hand, which may
  // itself be a redirect.
  for (int redirects = 0;; ++redirects) {
    if (redirects > 20) {
      *why = "more than 20 redirects";
      return head_outcome::unreachable;
    }
    http_request request;
    request.url = current;
    request.head = true;
    // Decided anew for each hop, by the address about to be asked.
    request.headers = request_headers(hub, same_or_hub_host(hub, plan->url, current));
    request.connect_timeout_s = hub.etag_timeout_s;
    request.stall_timeout_s = hub.etag_timeout_s;
    // No HTTP answer at all: fetch_model then turns to the cache.
    if (!http_perform(request, &answer)) {
      *why = answer.transport_error;
      return head_outcome::unreachable;
    }
    const std::string location = header_value(answer, "location");
    // A redirect without a Location cannot be followed, so it is taken as the final answer too.
    if (answer.status < 300 || answer.status >= 400 || location.empty()) break;
    // A redirect that already carries the file's metadata (a large file on another host) is
    // the answer; so is one to a host that is not the hub's, which must not see the token.
    if (!header_value(answer, "x-linked-etag").empty()) break;
    const std::string target = resolve_url(current, location);
    // Stopping here keeps the redirect as the answer; its Location is read again below and becomes
    // the download address.
    if (target.empty() || !same_or_hub_host(hub, current, target)) break;
    current = target;
  }

  const bool redirect = answer.status >= 300 && answer.status < 400;
  if (answer.status >= 400) {
    *why = status_reason(answer);
    // Kept even on failure: for an optional file answered with 404, fetch_model uses it to mark
    // the file absent at that commit.
    plan->commit = header_value(answer, "x-repo-commit");
    // Only a 404 is a definite no. A 401 or a 500 counts as unreachable, so a cached snapshot can
    // still serve.
    return answer.status == 404 ? head_outcome::not_found : head_outcome::unreachable;
  }
  plan->commit = header_value(answer, "x-repo-commit");
  if (plan->commit.empty()) {
    *why =
        "the answer has no X-Repo-Commit header, so it does not come from a hub (check "
        "HF_ENDPOINT)";
    return head_outcome::unreachable;
  }
  // The commit becomes a folder name under snapshots/, and the ETag below a file name under
  // blobs/, so each must be a single path component.
  if (!safe_path_component(plan->commit)) {
    *why = "the hub gave the unusable commit '" + plan->commit + "'";
    return head_outcome::unreachable;
  }
  std::string etag = header_value(answer, "x-linked-etag");
  // The linked ETag comes first because it names the large file's content; the plain one is the
  // fallback for files served directly.
  if (etag.empty()) etag = header_value(answer, "etag");
  plan->etag = normalised_etag(etag);
  if (!safe_path_component(plan->etag)) {
    *why = plan->etag.empty() ? "the answer has no ETag, so the file cannot be named in the cache"
                              : "the hub gave the unusable ETag '" + plan->etag + "'";
    return head_outcome::unreachable;
  }
  plan->size = size_or_unknown(header_value(answer, "x-linked-size"));
  // On a redirect, Content-Length measures the redirect's own body and not the file, so the size
  // stays -1, unknown, unless X-Linked-Size gave it.
  if (plan->size < 0 && !redirect)
    plan->size = size_or_unknown(header_value(answer, "content-length"));
  const std::string location = header_value(answer, "location");
  // Location may be relative, so it is resolved against the address that answered. Without one,
  // that address itself serves the content.
  plan->location = location.empty() ? answer.url : resolve_url(answer.url, location);
  if (plan->location.empty()) plan->location = current;
  // For a redirect to a foreign storage host this is false, and the download then goes without the
  // token.
  plan->send_token = same_or_hub_host(hub, plan->url, plan->location);
  return head_outcome::ok;
}
