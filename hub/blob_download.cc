// A file's content downloaded into the cache: under its lock, to blobs/<etag>.incomplete,
// resumed after a cut, checked, then renamed into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "hub/fetch_steps.h"
#include "hub/file_digest.h"
#include "hub/model_cache.h"

namespace {

using steady = std::chrono::steady_clock;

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

}  // namespace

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
