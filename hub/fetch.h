// Fetching a model's files from the Hugging Face hub into the hub's own cache, as its Python
// client (huggingface_hub) does, so that a model fetched by either is found by the other.
//
// Life of a fetch:
//   1. The name: parse_model_name("hf:org/name@revision", &name) (hub/model_name.h says how a
//      name is told from a path), or model_folder_from_text for text that may be either.
//   2. The options: fetch_options{} reads the hub's settings from the environment
//      (hub/hub_settings.h: HF_ENDPOINT, HF_HOME, HF_HUB_CACHE, HF_HUB_OFFLINE, HF_TOKEN, ...)
//      and prints progress on standard error; set files, allow_download and on_event as needed.
//   3. fetch_model(name, options, &folder, &error) blocks until every file is in the cache and
//      linked into one snapshot, then gives that snapshot's folder: the model folder to load.
//
// What a fetch does, in order:
//   - A commit whose snapshot already holds every file: no network at all.
//   - Offline (HF_HUB_OFFLINE) or allow_download false: the cache alone, refs/<revision> naming
//     the commit whose snapshots/<commit>/ must hold every required file.
//   - Otherwise a HEAD per file (the first at the revision asked, the rest at the commit that
//     answered, so that all files come from one commit), following redirects on the hub's own
//     hosts only; then the missing blobs downloaded (redirects to other hosts followed, without
//     the token), each under its lock file so that a second fetcher of the same blob waits and
//     then finds it; then every file linked into snapshots/<commit>/ and refs/<revision> written.
//     When the hub cannot be reached or answers with a failure other than "not found", the cache
//     alone serves, as in the offline case.
//   - A download goes to blobs/<etag>.incomplete: after a cut it is resumed with a Range request
//     (a 200 answer means starting over), up to 5 times in a row without progress, and a later
//     fetch resumes what an earlier one left (the hub's client gives each download a name of its
//     own and so cannot; it ignores ours, and the lock keeps the two apart). Whole, it must have
//     the size the hub gave and, when the ETag is a SHA-256 (large, LFS files), that checksum; only
//     then is it renamed to blobs/<etag> and linked. A file refused so is removed: nothing of it
//     reaches snapshots/. No file is linked before every file is in place, so a failed fetch adds
//     nothing to snapshots/ and a snapshot that this library made is whole.
//
// Failures are a false return with one line in *error that names the file, the address it was
// fetched from, and why ("model.safetensors from https://.../resolve/main/model.safetensors:
// HTTP 404: ..."); they are never thrown.
//
// Threads: fetch_model may run on any thread and on several at once, in this process and in
// others sharing the cache; it blocks (on the network, and on another fetcher's lock) and so
// belongs on a thread that may wait, never an I/O loop's. on_event runs on the calling thread,
// only during the call.
#ifndef VELMORA_HUB_FETCH_H_
#define VELMORA_HUB_FETCH_H_

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "hub/hub_settings.h"
#include "hub/model_name.h"

// The files of a wav2vec2 CTC model folder that the engine reads: config.json, vocab.json,
// preprocessor_config.json, model.safetensors.
std::vector<std::string> wav2vec2_model_files();
// Files fetched when the repository has them: tokenizer_config.json, special_tokens_map.json.
std::vector<std::string> wav2vec2_optional_files();

// What happened to one file, for progress reports.
struct fetch_event {
  enum class kind {
    found,       // already in the cache (note says why the hub was not asked, when it was not)
    waiting,     // another fetcher holds the file's lock; this one waits for it
    started,     // a download began (bytes_done > 0: resumed from there)
    progress,    // more bytes came (at most about ten times a second)
    downloaded,  // whole, checked and in the cache
    absent,      // an optional file that the repository does not have
    failed,      // message says why; fetch_model then returns false
  };
  kind what = kind::found;
  std::string file;             // the file's name in the repository
  std::string url;              // where it is (being) fetched from; empty when not from the network
  uint64_t bytes_done = 0;      // bytes of the file on disk so far
  uint64_t bytes_total = 0;     // its size; 0 when not known
  uint64_t bytes_at_start = 0;  // bytes already there when this download began (resumed)
  double seconds = 0;           // since this download began
  std::string message;          // failed: the reason; found: a note, or empty
};

// A progress printer: on a terminal (terminal true) one line per file redrawn in place with the
// bytes, rate and time left; otherwise one line per file when it is done. Failures and waits are
// always a line of their own. Writes to out only from the thread that calls it.
std::function<void(const fetch_event&)> progress_printer(std::ostream& out, bool terminal);
// progress_printer on standard error, redrawn when standard error is a terminal.
std::function<void(const fetch_event&)> standard_error_progress();

struct fetch_options {
  // What to fetch. Every one of files must be in the repository; optional_files are fetched
  // when it has them. Names are paths in the repository ('/'-separated, no "..").
  std::vector<std::string> files = wav2vec2_model_files();
  std::vector<std::string> optional_files = wav2vec2_optional_files();

  // Where from: the hub's settings as the environment gives them when the options are made.
  hub_settings hub = hub_settings_from_environment();

  // False: only what the cache already holds, without any network request (a server's /load
  // by name when downloads are not allowed, so that a client cannot make it fetch gigabytes).
  bool allow_download = true;

  // Receives each file's events; null: none reported.
  std::function<void(const fetch_event&)> on_event = standard_error_progress();
};

// Fetches name's files into the cache (see above) and sets *snapshot_folder to
// <cache>/models--<org>--<name>/snapshots/<commit>, which holds a link for each of
// options.files and for each of options.optional_files that the repository has; its last part
// is the commit. Returns false with the reason in *error; *snapshot_folder is then unchanged.
bool fetch_model(const hub_model_name& name, const fetch_options& options,
                 std::string* snapshot_folder, std::string* error);

// The entry point for a model given as text, where a path and a hub name are both taken (the
// server's -m and /load): a hub name (is_hub_model_name) is parsed and fetched, and *folder is
// its snapshot folder; any other text is a path, returned in *folder as it is, with no check
// and no network. False, with the reason in *error, for a malformed name or a failed fetch.
bool model_folder_from_text(const std::string& text, const fetch_options& options,
                            std::string* folder, std::string* error);

#endif  // VELMORA_HUB_FETCH_H_
