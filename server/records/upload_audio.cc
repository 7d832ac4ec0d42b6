#include "server/records/upload_audio.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "audio/conversion.h"
#include "audio/wav_reader.h"
#include "console/console_lines.h"
#include "console/escaped_text.h"
#include "engine/velmora.h"
#include "server/records/request_outcome.h"

namespace {

// The most of an upload's first bytes that a console line quotes.
constexpr size_t max_shown_upload_bytes = 64;

// Removes the upload's temporary file however the conversion branch ends.
struct temporary_file_removal {
  const std::string& path;
  ~temporary_file_removal() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

// Turns what read_wav_within made of the audio into the answer's reason.
bool accept_wav(wav_result result, int32_t max_duration_s, std::string& reason,
                const char*& failure) {
  switch (result) {
    case wav_result::loaded:
      return true;
    case wav_result::too_long:
      reason = too_long_reason(max_duration_s);
      failure = failure_too_long;
      print_err("error: %s\n", reason.c_str());
      return false;
    case wav_result::unreadable:
      break;
  }
  reason = "failed to read WAV file";
  failure = failure_audio;
  return false;
}

bool read_converted(const std::string& content, const upload_rules& rules, bool diarize,
                    upload_audio& audio, std::string& reason, const char*& failure) {
  std::string path;
  const temporary_file_removal removal{path};
  failure = failure_conversion;
  if (!write_temporary_wav(content, path)) {
    reason = "failed to create temporary file";
    print_err("error: %s\n", reason.c_str());
    return false;
  }
  conversion_options options;
  options.max_duration_s = rules.max_duration_s;
  options.show_log = rules.show_conversion_log;
  std::string cause;
  if (!convert_upload_to_wav(path, options, reason, cause)) {
    // ffmpeg's words may quote the upload's own text (its tags, names inside it).
    print_err("error: %s %s\n", reason.c_str(), escaped_text(cause).c_str());
    return false;
  }
  // ffmpeg may end without an error having written nothing (an upload whose only stream it
  // drops, say): that is what the client is told, not that a WAV file it never sent is bad.
  struct stat converted {};
  if (stat(path.c_str(), &converted) == 0 && converted.st_size == 0) {
    reason = "the conversion wrote no audio";
    print_err("error: %s\n", reason.c_str());
    return false;
  }
  // ffmpeg wrote one second past the limit, in its own format (mono 16-bit, a header of some
  // dozen bytes): a file that long is too long audio, told without reading hours of it into
  // memory first (a four-hour limit makes that a gigabyte of samples).
  const int32_t limit_s = rules.max_duration_s;
  if (limit_s > 0 && converted.st_size > (int64_t{limit_s} * 2 + 1) * VELMORA_SAMPLE_RATE) {
    return accept_wav(wav_result::too_long, limit_s, reason, failure);
  }
  const wav_result result = read_wav_within(path, int64_t{limit_s} * VELMORA_SAMPLE_RATE,
                                            audio.samples, audio.channel_samples, diarize, false);
  if (result == wav_result::unreadable) {
    print_err("error: failed to read WAV file '%s'\n", path.c_str());
  }
  return accept_wav(result, limit_s, reason, failure);
}

}  // namespace

std::string too_long_reason(int32_t max_duration_s) {
  return "audio is longer than the limit of " + std::to_string(max_duration_s) + " seconds";
}

bool read_upload_audio(const form_part& upload, const upload_rules& rules, bool diarize,
                       upload_audio& audio, std::string& reason, const char*& failure) {
  if (rules.convert) return read_converted(upload.content, rules, diarize, audio, reason, failure);
  // The reader's messages quote the upload's first bytes, a header a client wrote, up to its
  // first zero byte as a name would end there: a bounded prefix of them, so that an upload
  // without one (a file of control bytes) becomes neither a console line of its size nor an
  // escaped copy of four times that.
  const size_t shown_bytes = strnlen(upload.content.c_str(), max_shown_upload_bytes);
  std::string shown = escaped_text(upload.content.substr(0, shown_bytes));
  if (shown_bytes == max_shown_upload_bytes) shown += "...";
  const wav_result result =
      read_wav_within(upload.content, int64_t{rules.max_duration_s} * VELMORA_SAMPLE_RATE,
                      audio.samples, audio.channel_samples, diarize, true, shown.c_str());
  if (result == wav_result::unreadable) print_err("error: failed to read WAV file\n");
  return accept_wav(result, rules.max_duration_s, reason, failure);
}
