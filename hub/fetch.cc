#include "hub/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "hub/file_digest.h"
#include "hub/http_transfer.h"
#include "hub/model_cache.h"

namespace {

using steady = std::chrono::steady_clock;

const char kDefaultEndpoint[] = "https://huggingface.co";

// One file of the fetch: what the hub said of it, and where its content comes from.
struct file_plan {
  std::string file;
  bool required = true;
  std::string url;         // the resolve address that was asked
  std::string location;    // where the content is downloaded from (the url, or a redirect's)
  bool send_token = true;  // location is on one of the hub's own hosts
  std::string etag;        // normalised: the blob's name
  std::string commit;
  int64_t size = -1;    // -1: not known before the download
  bool absent = false;  // an optional file that the repository lacks
};

struct fetch_run {
  const hub_model_name& name;
  const fetch_options& options;
  std::string storage;  // <cache>/models--org--name

  void report(fetch_event event) const {
    if (options.on_event) options.on_event(event);
  }
  void report(fetch_event::kind what, const std::string& file, const std::string& url = "",
              const std::string& message = "") const {
    fetch_event event;
    event.what = what;
    event.file = file;
    event.url = url;
    event.message = message;
    report(event);
  }
  // Reports the failure and returns false with *error set to "<file> from <where>: <why>".
  bool fail(const std::string& file, const std::string& where, const std::string& why,
            std::string* error) const {
    *error = file + " from " + where + ": " + why;
    report(fetch_event::kind::failed, file, where, why);
    return false;
  }
};

std::string resolve_address(const hub_settings& hub, const hub_model_name& name,
                            const std::string& revision, const std::string& file) {
  return hub.endpoint + "/" + name.repo_id + "/resolve/" + url_quote(revision, false) + "/" +
         url_quote(file, true);
}

// The hub's client sends its token to, and follows metadata redirects to, the same origin or
// one of the hub's own: the hub's addresses and the endpoint in use.
bool same_or_hub_host(const hub_settings& hub, const std::string& from, const std::string& to) {
  const std::string target = url_origin(to);
  if (target.empty()) return false;
  const std::set<std::string> origins = {url_origin(from), url_origin(kDefaultEndpoint),
                                         url_origin("https://hf.co"), url_origin(hub.endpoint)};
  return origins.count(target) > 0;
}

std::vector<std::string> request_headers(const hub_settings& hub, bool send_token) {
  // identity: the sizes in the answer are then those of the file itself.
  std::vector<std::string> headers = {"Accept-Encoding: identity"};
  if (send_token && !hub.token.empty()) headers.push_back("Authorization: Bearer " + hub.token);
  return headers;
}

std::string normalised_etag(std::string etag) {
  if (etag.rfind("W/", 0) == 0) etag.erase(0, 2);
  while (!etag.empty() && etag.front() == '"') etag.erase(0, 1);
  while (!etag.empty() && etag.back() == '"') etag.pop_back();
  return etag;
}

int64_t size_or_unknown(const std::string& text) {
  if (text.empty()) return -1;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  return end && *end == '\0' && value >= 0 ? value : -1;
}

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

enum class head_outcome {
  ok,           // plan filled
  not_found,    // 404: the repository, revision or file is not there (why says which)
  unreachable,  // no usable answer: the cache may still serve
};

head_outcome ask_metadata(const fetch_run& run, const std::string& revision, file_plan* plan,
                          std::string* why) {
  const hub_settings& hub = run.options.hub;
  plan->url = resolve_address(hub, run.name, revision, plan->file);
  std::string current = plan->url;
  http_answer answer;
  for (int redirects = 0;; ++redirects) {
    if (redirects > 20) {
      *why = "more than 20 redirects";
      return head_outcome::unreachable;
    }
    http_request request;
    request.url = current;
    request.head = true;
    request.headers = request_headers(hub, same_or_hub_host(hub, plan->url, current));
    request.connect_timeout_s = hub.etag_timeout_s;
    request.stall_timeout_s = hub.etag_timeout_s;
    if (!http_perform(request, &answer)) {
      *why = answer.transport_error;
      return head_outcome::unreachable;
    }
    const std::string location = header_value(answer, "location");
    if (answer.status < 300 || answer.status >= 400 || location.empty()) break;
    // A redirect that already carries the file's metadata (a large file on another host) is
    // the answer; so is one to a host that is not the hub's, which must not see the token.
    if (!header_value(answer, "x-linked-etag").empty()) break;
    const std::string target = resolve_url(current, location);
    if (target.empty() || !same_or_hub_host(hub, current, target)) break;
    current = target;
  }

  const bool redirect = answer.status >= 300 && answer.status < 400;
  if (answer.status >= 400) {
    *why = status_reason(answer);
    plan->commit = header_value(answer, "x-repo-commit");
    return answer.status == 404 ? head_outcome::not_found : head_outcome::unreachable;
  }
  plan->commit = header_value(answer, "x-repo-commit");
  if (plan->commit.empty()) {
    *why =
        "the answer has no X-Repo-Commit header, so it does not come from a hub (check "
        "HF_ENDPOINT)";
    return head_outcome::unreachable;
  }
  if (!safe_path_component(plan->commit)) {
    *why = "the hub gave the unusable commit '" + plan->commit + "'";
    return head_outcome::unreachable;
  }
  std::string etag = header_value(answer, "x-linked-etag");
  if (etag.empty()) etag = header_value(answer, "etag");
  plan->etag = normalised_etag(etag);
  if (!safe_path_component(plan->etag)) {
    *why = plan->etag.empty() ? "the answer has no ETag, so the file cannot be named in the cache"
                              : "the hub gave the unusable ETag '" + plan->etag + "'";
    return head_outcome::unreachable;
  }
  plan->size = size_or_unknown(header_value(answer, "x-linked-size"));
  if (plan->size < 0 && !redirect)
    plan->size = size_or_unknown(header_value(answer, "content-length"));
  const std::string location = header_value(answer, "location");
  plan->location = location.empty() ? answer.url : resolve_url(answer.url, location);
  if (plan->location.empty()) plan->location = current;
  plan->send_token = same_or_hub_host(hub, plan->url, plan->location);
  return head_outcome::ok;
}

// The cache alone: refs/<revision> (or the commit itself) and snapshots/<commit>/<file> for
// every required file. why_not_asked says why the hub was not asked or did not answer.
bool serve_from_cache(const fetch_run& run, const std::string& why_not_asked,
                      std::string* snapshot_folder, std::string* error) {
  const std::string commit = cached_commit(run.storage, run.name.revision);
  const std::string shown = model_name_text(run.name);
  if (commit.empty()) {
    const std::string& first = run.options.files.front();
    return run.fail(first, "the cache " + run.storage,
                    "the cache has nothing of " + shown + " (no refs/" + run.name.revision +
                        "), and " + why_not_asked,
                    error);
  }
  for (const std::string& file : run.options.files) {
    if (!file_exists(pointer_path(run.storage, commit, file))) {
      return run.fail(file, "the cache " + run.storage,
                      "not in the snapshot " + commit + " of " + shown + ", and " + why_not_asked,
                      error);
    }
  }
  // Why the hub was not asked goes with the first file only: it holds for them all.
  std::string note = why_not_asked;
  for (const auto* list : {&run.options.files, &run.options.optional_files}) {
    for (const std::string& file : *list) {
      if (!file_exists(pointer_path(run.storage, commit, file))) continue;
      run.report(fetch_event::kind::found, file, "", note);
      note.clear();
    }
  }
  *snapshot_folder = run.storage + "/snapshots/" + commit;
  return true;
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// "bytes <start>-<end>/<total>": start, and total when given (else -1).
bool parse_content_range(const std::string& text, int64_t* start, int64_t* total) {
  if (text.rfind("bytes ", 0) != 0) return false;
  char* end = nullptr;
  *start = std::strtoll(text.c_str() + 6, &end, 10);
  const size_t slash = text.find('/');
  *total = slash == std::string::npos ? -1 : size_or_unknown(text.substr(slash + 1));
  return end && *end == '-';
}

// Downloads plan's content to blob (whose lock the caller holds), through blob.incomplete.
bool download_blob(const fetch_run& run, const file_plan& plan, const std::string& blob,
                   std::string* error) {
  const hub_settings& hub = run.options.hub;
  const std::string partial = blob + ".incomplete";
  const int fd = open(partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return run.fail(plan.file, plan.location,
                    "cannot write " + partial + ": " + std::strerror(errno), error);
  }
  struct fd_closer {
    int fd;
    ~fd_closer() { close(fd); }
  } closer{fd};

  int64_t expected = plan.size;
  struct stat info;
  int64_t have = fstat(fd, &info) == 0 ? info.st_size : 0;
  if (expected >= 0 && have > expected) have = 0;  // not a prefix of this file: start over
  if (ftruncate(fd, have) != 0 || lseek(fd, have, SEEK_SET) < 0) {
    return run.fail(plan.file, plan.location,
                    "cannot write " + partial + ": " + std::strerror(errno), error);
  }

  const steady::time_point began = steady::now();
  fetch_event progress;
  progress.file = plan.file;
  progress.url = plan.location;
  progress.bytes_at_start = static_cast<uint64_t>(have);
  auto report_progress = [&](fetch_event::kind what) {
    progress.what = what;
    progress.bytes_done = static_cast<uint64_t>(have);
    progress.bytes_total = expected >= 0 ? static_cast<uint64_t>(expected) : 0;
    progress.seconds = std::chrono::duration<double>(steady::now() - began).count();
    run.report(progress);
  };
  report_progress(fetch_event::kind::started);
  steady::time_point last_report = began;

  int tries_left = 5;  // attempts in a row that may end without a byte more, as the hub's client
  std::string disk_error;
  while (expected < 0 || have < expected) {
    const int64_t had = have;
    http_request request;
    request.url = plan.location;
    request.follow_redirects = true;
    request.headers = request_headers(hub, plan.send_token);
    request.connect_timeout_s = hub.download_timeout_s;
    request.stall_timeout_s = hub.download_timeout_s;
    request.range_start = static_cast<uint64_t>(have);
    request.on_head = [&](const http_answer& head) {
      if (head.status >= 300) return false;
      int64_t start = 0, total = -1;
      const bool ranged = head.status == 206 &&
                          parse_content_range(header_value(head, "content-range"), &start, &total);
      if (!ranged || start != have) {
        // The whole file (a 200 to a Range request, or a range other than asked): start over.
        if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) < 0) {
          disk_error = "cannot write " + partial + ": " + std::strerror(errno);
          return false;
        }
        have = 0;
        total = size_or_unknown(header_value(head, "content-length"));
        if (head.status == 206) return false;  // a range that cannot be placed: ask again
      }
      if (expected < 0) expected = total;
      return true;
    };
    request.on_body = [&](const char* data, size_t size) {
      if (!write_all(fd, data, size)) {
        disk_error = "cannot write " + partial + ": " + std::strerror(errno);
        return false;
      }
      have += static_cast<int64_t>(size);
      const steady::time_point now = steady::now();
      if (now - last_report >= std::chrono::milliseconds(100)) {
        last_report = now;
        report_progress(fetch_event::kind::progress);
      }
      return true;
    };
    http_answer answer;
    http_perform(request, &answer);
    if (!disk_error.empty()) return run.fail(plan.file, plan.location, disk_error, error);
    const bool retryable_status = answer.status == 408 || answer.status == 429;
    if (answer.status >= 300 && !retryable_status) {
      return run.fail(plan.file, answer.url.empty() ? plan.location : answer.url,
                      status_reason(answer), error);
    }
    if (answer.complete && !retryable_status) {
      if (expected < 0) expected = have;  // no size known from anywhere: what came is the file
      break;
    }
    if (have > had) tries_left = 5;
    if (--tries_left < 0) {
      const std::string why =
          answer.transport_error.empty() ? status_reason(answer) : answer.transport_error;
      return run.fail(plan.file, plan.location,
                      "the download failed 6 times in a row without progress (" + why + "); the " +
                          std::to_string(have) + " bytes so far are kept in " + partial +
                          " and the next fetch resumes from there",
                      error);
    }
    // A cut or a refusal to serve now: wait a moment, then go on from what is on disk.
    if (!answer.complete || retryable_status) std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  if (have != expected) {
    unlink(partial.c_str());
    return run.fail(plan.file, plan.location,
                    "the download has " + std::to_string(have) + " bytes where the hub said " +
                        std::to_string(expected) + "; refused and removed",
                    error);
  }
  if (is_sha256_hex(plan.etag)) {
    bool matches = false;
    std::string actual, why;
    if (!file_matches_sha256(partial, plan.etag, &matches, &actual, &why)) {
      return run.fail(plan.file, plan.location, why, error);
    }
    if (!matches) {
      unlink(partial.c_str());
      return run.fail(plan.file, plan.location,
                      "its SHA-256 is " + actual + " where the hub's ETag says " + plan.etag +
                          "; refused and removed",
                      error);
    }
  }
  if (rename(partial.c_str(), blob.c_str()) != 0) {
    return run.fail(plan.file, plan.location,
                    "cannot put " + blob + " in place: " + std::strerror(errno), error);
  }
  report_progress(fetch_event::kind::downloaded);
  return true;
}

// Makes sure blobs/<etag> holds plan's content: already there, or downloaded under its lock.
bool ensure_blob(const fetch_run& run, const file_plan& plan, std::string* error) {
  const std::string blob = run.storage + "/blobs/" + plan.etag;
  if (file_exists(blob)) {
    run.report(fetch_event::kind::found, plan.file, plan.url);
    return true;
  }
  std::string why;
  if (!make_folders(run.storage + "/blobs", &why)) return run.fail(plan.file, plan.url, why, error);
  // The etag alone names the lock, as in the hub's client: one blob, one writer.
  const std::string lock_path = run.options.hub.cache_folder + "/.locks/" +
                                repo_folder_name(run.name.repo_id) + "/" + plan.etag + ".lock";
  file_lock lock;
  auto on_wait = [&] {
    run.report(fetch_event::kind::waiting, plan.file, plan.url,
               "another fetcher is writing it (lock " + lock_path + ")");
  };
  if (!lock_file(lock_path, on_wait, &lock, &why)) return run.fail(plan.file, plan.url, why, error);
  if (file_exists(blob)) {
    run.report(fetch_event::kind::found, plan.file, plan.url, "fetched by another fetcher");
    return true;
  }
  return download_blob(run, plan, blob, error);
}

bool valid_request(const hub_model_name& name, const fetch_options& options, std::string* error) {
  std::string why;
  if (!valid_repo_id(name.repo_id, &why) || !valid_revision(name.revision, &why)) {
    *error = "cannot fetch " + model_name_text(name) + ": " + why;
    return false;
  }
  if (options.files.empty()) {
    *error = "cannot fetch " + model_name_text(name) + ": no file is asked for";
    return false;
  }
  for (const auto* list : {&options.files, &options.optional_files}) {
    for (const std::string& file : *list) {
      if (!safe_repo_filename(file)) {
        *error = "cannot fetch '" + file + "' of " + model_name_text(name) +
                 ": not a relative path inside the repository";
        return false;
      }
    }
  }
  if (options.hub.cache_folder.empty()) {
    *error =
        "cannot fetch " + model_name_text(name) + ": no cache folder (set HF_HUB_CACHE or HF_HOME)";
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> wav2vec2_model_files() {
  return {"config.json", "vocab.json", "preprocessor_config.json", "model.safetensors"};
}

std::vector<std::string> wav2vec2_optional_files() {
  return {"tokenizer_config.json", "special_tokens_map.json"};
}

bool fetch_model(const hub_model_name& name, const fetch_options& options,
                 std::string* snapshot_folder, std::string* error) {
  if (!valid_request(name, options, error)) return false;
  const fetch_run run{name, options,
                      options.hub.cache_folder + "/" + repo_folder_name(name.repo_id)};

  // A commit whose snapshot is whole needs nothing from the hub, as in the hub's client.
  if (is_commit_hash(name.revision)) {
    bool whole = true;
    for (const std::string& file : options.files) {
      whole = whole && file_exists(pointer_path(run.storage, name.revision, file));
    }
    if (whole)
      return serve_from_cache(run, "the commit's snapshot is whole", snapshot_folder, error);
  }
  if (options.hub.offline) {
    return serve_from_cache(run, "HF_HUB_OFFLINE is set, so the hub is not asked", snapshot_folder,
                            error);
  }
  if (!options.allow_download) {
    return serve_from_cache(run, "this fetch may not download (fetch the model first)",
                            snapshot_folder, error);
  }

  // Metadata: the first file at the revision asked, the others at the commit it resolved to.
  std::vector<file_plan> plans;
  std::string commit;
  for (const auto* list : {&options.files, &options.optional_files}) {
    for (const std::string& file : *list) {
      file_plan plan;
      plan.file = file;
      plan.required = list == &options.files;
      std::string why;
      switch (ask_metadata(run, commit.empty() ? name.revision : commit, &plan, &why)) {
        case head_outcome::unreachable:
          return serve_from_cache(
              run,
              "the hub did not answer usably (" + file + " from " + plan.url + ": " + why + ")",
              snapshot_folder, error);
        case head_outcome::not_found:
          if (plan.required) return run.fail(file, plan.url, why, error);
          if (!plan.commit.empty()) mark_absent(run.storage, plan.commit, file);
          run.report(fetch_event::kind::absent, file, plan.url, why);
          continue;
        case head_outcome::ok:
          break;
      }
      if (commit.empty()) commit = plan.commit;
      if (plan.commit != commit) {
        return run.fail(
            file, plan.url,
            "the hub gave commit " + plan.commit + " where the other files are at " + commit,
            error);
      }
      plans.push_back(plan);
    }
  }

  tag_cache_folder(options.hub.cache_folder);
  for (const file_plan& plan : plans) {
    if (!ensure_blob(run, plan, error)) return false;
  }
  // Every blob is in place: only now does the snapshot show them.
  std::string why;
  for (const file_plan& plan : plans) {
    if (!link_snapshot_file(run.storage, commit, plan.file, plan.etag, &why)) {
      return run.fail(plan.file, plan.url, why, error);
    }
  }
  if (!write_ref(run.storage, name.revision, commit, &why)) {
    return run.fail(options.files.front(), plans.front().url, why, error);
  }
  *snapshot_folder = run.storage + "/snapshots/" + commit;
  return true;
}

bool model_folder_from_text(const std::string& text, const fetch_options& options,
                            std::string* folder, std::string* error) {
  if (!is_hub_model_name(text)) {
    *folder = text;
    return true;
  }
  hub_model_name name;
  if (!parse_model_name(text, &name, error)) return false;
  return fetch_model(name, options, folder, error);
}
