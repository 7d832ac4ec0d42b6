// The steps of a fetch (hub/fetch.h), for the library alone: what the hub says of a file,
// and the download of its content into the cache.
#ifndef VELMORA_HUB_FETCH_STEPS_H_
#define VELMORA_HUB_FETCH_STEPS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "hub/fetch.h"
#include "hub/http_transfer.h"

// One file of the fetch: what the hub said of it, and where its content comes from.
struct file_plan {
  std::string file;
  bool required = true;
  std::string url;         // the resolve address that was asked
  std::string location;    // where the content is downloaded from (the url, or a redirect's)
  bool send_token = true;  // location is on one of the hub's own hosts
  std::string etag;        // normalised: the blob's name
  std::string commit;
  int64_t size = -1;  // -1: not known before the download
};

// One call of fetch_model: what it fetches, where the repository lies in the cache, and the
// events it reports.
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

// The headers of every request: uncompressed answers, and the token when send_token.
std::vector<std::string> request_headers(const hub_settings& hub, bool send_token);

// A size from a header: -1 when it is missing or not a whole number.
int64_t size_or_unknown(const std::string& text);

// "HTTP <status>", with what the hub's X-Error-Code means and its X-Error-Message.
std::string status_reason(const http_answer& answer);

enum class head_outcome {
  ok,           // plan filled
  not_found,    // 404: the repository, revision or file is not there (why says which)
  unreachable,  // no usable answer: the cache may still serve
};

// HEADs plan->file at revision, following redirects as the hub's client does, and fills plan
// from the answer (plan->commit also on a 404, when the hub gave it); *why says what failed.
head_outcome ask_metadata(const fetch_run& run, const std::string& revision, file_plan* plan,
                          std::string* why);

// Makes sure blobs/<etag> holds plan's content: already there, or downloaded (resumed, checked,
// renamed into place) under the blob's lock. False with the reason, reported as a failure.
bool ensure_blob(const fetch_run& run, const file_plan& plan, std::string* error);

#endif  // VELMORA_HUB_FETCH_STEPS_H_
