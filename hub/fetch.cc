// A fetch in order: the cache alone when it may or must serve, else every file's metadata, then
// the missing blobs, then the snapshot's links and the revision's ref.
#include "hub/fetch.h"

#include "hub/fetch_steps.h"
#include "hub/model_cache.h"

namespace {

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
