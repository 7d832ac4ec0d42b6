// velmora-fetch: fetches a model from the Hugging Face hub into the hub's cache and prints its
// snapshot folder, so that an operator can fetch a model before starting the server, and
// tests can fetch as the server will.
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "hub/fetch.h"

namespace {

const char kUsage[] =
    "usage: velmora-fetch [options] hf:ORG/NAME[@REVISION]\n"
    "Fetches a model's files from the Hugging Face hub into its cache, as the hub's own client\n"
    "does, and prints the model's folder (the cache's snapshot of it) on standard output.\n"
    "REVISION is a branch (main by default), a pull request's branch such as refs/pr/5, or a\n"
    "commit. Only text beginning with hf: is a hub name: anything else is a path.\n"
    "\n"
    "options:\n"
    "  --files A,B,...     the files that must be there (default: those of a wav2vec2 model:\n"
    "                      config.json,vocab.json,preprocessor_config.json,model.safetensors)\n"
    "  --optional A,B,...  files fetched when the repository has them (default:\n"
    "                      tokenizer_config.json,special_tokens_map.json; empty: none)\n"
    "  --cached-only       no network: only what the cache already holds\n"
    "  --quiet             no progress on standard error (failures are still said)\n"
    "\n"
    "environment, as for the hub's client: HF_ENDPOINT, HF_HOME, HF_HUB_CACHE, HF_HUB_OFFLINE,\n"
    "HF_TOKEN, HF_HUB_ETAG_TIMEOUT, HF_HUB_DOWNLOAD_TIMEOUT.\n"
    "exit status: 0 fetched, 1 the fetch failed, 2 wrong usage.\n";

// Empty items are dropped: "a,,b" gives a and b, and an empty text gives an empty list. That is
// how --optional "" asks for no optional file, while --files "" leaves nothing to fetch, which
// fetch_model refuses.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// Gives back the exit status for wrong usage, so that main can return the call itself.
int usage_error(const std::string& why) {
  std::cerr << "velmora-fetch: " << why << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The defaults already hold the environment's settings and the standard error printer; the flags
  // below only override single fields.
  fetch_options options;
  bool quiet = false;
  std::string text;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last matches neither of its branches and falls to the
    // "-" test, hence the double wording of that message.
    const bool has_value = i + 1 < argc;
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--files" && has_value) {
      // The increment consumes the value, whatever it looks like: after --files, even --quiet is
      // taken as a file name.
      options.files = split_list(argv[++i]);
    } else if (arg == "--optional" && has_value) {
      options.optional_files = split_list(argv[++i]);
    } else if (arg == "--cached-only") {
      options.allow_download = false;
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg.rfind("-", 0) == 0) {
      // Searching backwards from position 0 can match only there, so this is a prefix test. It
      // must follow the known options, or it would refuse them too.
      return usage_error("unknown option or missing value: " + arg);
    } else if (text.empty()) {
      text = arg;
    } else {
      return usage_error("one model at a time");
    }
  }
  if (text.empty()) return usage_error("no model named");
  // Unlike model_folder_from_text, which hands a path back unchanged, a path is an error here
  // because there would be nothing to fetch.
  if (!is_hub_model_name(text)) {
    return usage_error("'" + text + "' is a path, not a hub name: write hf:" + text +
                       " for the repository of that name");
  }
  hub_model_name name;
  std::string error;
  if (!parse_model_name(text, &name, &error)) return usage_error(error);

  if (quiet) {
    // Still say why it failed: the failure line is the operator's only clue.
    auto failures = progress_printer(std::cerr, false);
    // The lambda holds its own copy of the printer, so it stays usable after this block ends.
    // Every event but a failure is dropped.
    options.on_event = [failures](const fetch_event& event) {
      if (event.what == fetch_event::kind::failed) failures(event);
    };
  }
  std::string folder;
  if (!fetch_model(name, options, &folder, &error)) {
    // A request refused before the fetch begins, such as one with an empty file list, raises no
    // event, so this line is where its reason appears.
    std::cerr << "velmora-fetch: cannot fetch " << model_name_text(name) << ": " << error << "\n";
    return 1;
  }
  // Standard output carries the folder alone, as progress and errors go to standard error, so a
  // script can capture it.
  std::cout << folder << "\n";
  return 0;
}
