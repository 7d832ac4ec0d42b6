/*
 * Defines the format names once, so that every includer shares them.
 */
#include "server/settings.h"

const std::string format_json = "json";
const std::string format_text = "text";
const std::string format_srt = "srt";
const std::string format_vtt = "vtt";
const std::string format_verbose_json = "verbose_json";
