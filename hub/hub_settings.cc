/*
 * Turns environment variables into one hub_settings value. The Hugging Face home folder is worked
 * out first, because both the default cache folder and the default token file lie under it. The
 * environment is read through env(), so an empty variable falls through to the next choice just as
 * an unset one does.
 */
#include "hub/hub_settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// A set, non-empty environment variable, else null: the hub's client reads an empty value as
// unset.
const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// The password database is the fallback for processes started without HOME.
std::string home_folder() {
  if (const char* home = env("HOME")) return home;
  if (const passwd* entry = getpwuid(getuid())) return entry->pw_dir ? entry->pw_dir : "";
  return "";
}

// Expands a lone "~" or a leading "~/" and leaves "~user/x" as it is. substr(1) keeps the slash:
// "~/x" becomes the home folder plus "/x".
std::string expand_home(const std::string& path) {
  if (path == "~" || path.rfind("~/", 0) == 0) return home_folder() + path.substr(1);
  return path;
}

std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The whole value must be a number above 0: "30" gives 30, while "30s", "0" and "-5" give 10.
long seconds_or_default(const char* value) {
  if (!value) return 10;
  char* end = nullptr;
  const long seconds = std::strtol(value, &end, 10);
  return end && *end == '\0' && seconds > 0 ? seconds : 10;
}

}  // namespace

// Null counts as false, so the result of env() can be passed straight in.
bool hub_flag_is_true(const char* value) {
  if (!value) return false;
  std::string upper;
  for (const char* c = value; *c; ++c) upper += std::toupper(static_cast<unsigned char>(*c));
  return upper == "1" || upper == "ON" || upper == "YES" || upper == "TRUE";
}

hub_settings hub_settings_from_environment() {
  hub_settings settings;
  if (const char* endpoint = env("HF_ENDPOINT")) {
    settings.endpoint = endpoint;
    while (!settings.endpoint.empty() && settings.endpoint.back() == '/') {
      settings.endpoint.pop_back();
    }
  }

  std::string hf_home;
  if (const char* home = env("HF_HOME")) {
    hf_home = expand_home(home);
  } else if (const char* xdg = env("XDG_CACHE_HOME")) {
    hf_home = expand_home(std::string(xdg) + "/huggingface");
  } else {
    hf_home = home_folder() + "/.cache/huggingface";
  }
  if (const char* cache = env("HF_HUB_CACHE")) {
    settings.cache_folder = expand_home(cache);
  } else if (const char* legacy = env("HUGGINGFACE_HUB_CACHE")) {
    settings.cache_folder = expand_home(legacy);
  } else {
    settings.cache_folder = hf_home + "/hub";
  }

  if (!hub_flag_is_true(env("HF_HUB_DISABLE_IMPLICIT_TOKEN"))) {
    // The first variable that is set decides, even if trimming leaves nothing of it: a blank
    // HF_TOKEN means no token, and the file is not read.
    if (const char* token = env("HF_TOKEN")) {
      settings.token = trimmed(token);
    } else if (const char* legacy = env("HUGGING_FACE_HUB_TOKEN")) {
      settings.token = trimmed(legacy);
    } else {
      const char* path = env("HF_TOKEN_PATH");
      std::ifstream file(path ? expand_home(path) : hf_home + "/token");
      std::ostringstream text;
      // A file that cannot be opened adds nothing to text, so the token stays empty and no error
      // is raised.
      text << file.rdbuf();
      settings.token = trimmed(text.str());
    }
  }

  // As the hub's client: HF_HUB_OFFLINE when it is set at all, else TRANSFORMERS_OFFLINE.
  const char* offline = env("HF_HUB_OFFLINE");
  // HF_HUB_OFFLINE=0 therefore wins over TRANSFORMERS_OFFLINE=1.
  settings.offline = hub_flag_is_true(offline ? offline : env("TRANSFORMERS_OFFLINE"));

  settings.etag_timeout_s = seconds_or_default(env("HF_HUB_ETAG_TIMEOUT"));
  settings.download_timeout_s = seconds_or_default(env("HF_HUB_DOWNLOAD_TIMEOUT"));
  return settings;
}
