// Where the hub and its local cache are, read from the environment as the hub's own Python
// client (huggingface_hub) reads it, so that both find the same cache.
#ifndef VELMORA_HUB_HUB_SETTINGS_H_
#define VELMORA_HUB_HUB_SETTINGS_H_

#include <string>

struct hub_settings {
  // The hub: HF_ENDPOINT without its trailing '/', else https://huggingface.co.
  std::string endpoint = "https://huggingface.co";
  // The cache's root: HF_HUB_CACHE, else HUGGINGFACE_HUB_CACHE, else $HF_HOME/hub, where
  // HF_HOME defaults to $XDG_CACHE_HOME/huggingface, else ~/.cache/huggingface. A leading `~`
  // is the home folder. Each model lives in <cache_folder>/models--<org>--<name>.
  std::string cache_folder;
  // Sent as "Authorization: Bearer <token>" to the hub (never to another host that a download
  // is redirected to): HF_TOKEN, else HUGGING_FACE_HUB_TOKEN, else the file HF_TOKEN_PATH, else
  // $HF_HOME/token, with surrounding white space dropped; none when HF_HUB_DISABLE_IMPLICIT_TOKEN
  // is true. Empty: no token is sent.
  std::string token;
  // HF_HUB_OFFLINE, else TRANSFORMERS_OFFLINE, is 1, ON, YES or TRUE (any case): no network
  // at all, the cache alone.
  bool offline = false;
  // Seconds to wait for a connection or for the next byte of an answer: HF_HUB_ETAG_TIMEOUT
  // for a file's metadata, HF_HUB_DOWNLOAD_TIMEOUT for its content (a whole download may take
  // longer; only a stall ends it). Unset, 0 or not a number: 10.
  long etag_timeout_s = 10;
  long download_timeout_s = 10;
};

// The settings that the environment gives now. Reads environment variables and at most the
// token file; call it where the environment is not being changed by another thread.
hub_settings hub_settings_from_environment();

// Whether an environment value means true to the hub's client: 1, ON, YES, TRUE, any case.
bool hub_flag_is_true(const char* value);

#endif  // VELMORA_HUB_HUB_SETTINGS_H_
