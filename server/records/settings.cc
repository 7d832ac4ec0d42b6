/*
 * Defines the answer format names and the live session limit.
 */
#include "server/records/settings.h"

#include <algorithm>

const std::string format_json = "json";
const std::string format_text = "text";
const std::string format_srt = "srt";
const std::string format_vtt = "vtt";
const std::string format_verbose_json = "verbose_json";

// An explicit 0 stays 0; a negative max_live gives the thread count, at least 1.
int32_t live_session_limit(const server_settings& server, const decode_settings& decode) {
  return server.max_live >= 0 ? server.max_live : std::max(1, decode.threads);
}
