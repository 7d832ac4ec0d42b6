/*
 * Turns an upload into samples, either by parsing its bytes in memory as WAV or by way of a
 * temporary file that is converted in place. Both ways end in read_wav, whose last argument is
 * true when the first holds the bytes themselves and false when it is a path.
 */
#include "server/upload_audio.h"

#include <cstdio>

#include "audio/conversion.h"
#include "audio/wav_reader.h"

namespace {

// Removes the upload's temporary file however the conversion branch ends.
struct temporary_file_removal {
  const std::string& path;
  ~temporary_file_removal() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

bool read_converted(const std::string& content, bool diarize, upload_audio& audio,
                    std::string& reason) {
  std::string path;
  // Holds a reference to path, so it sees the name filled in below; declared after path, it is
  // destroyed first.
  const temporary_file_removal removal{path};
  if (!write_temporary_wav(content, path)) {
    reason = "failed to create temporary file";
    return false;
  }
  if (!convert_upload_to_wav(path, reason)) return false;
  if (!read_wav(path, audio.samples, audio.channel_samples, diarize, false)) {
    std::fprintf(stderr, "error: failed to read WAV file '%s'\n", path.c_str());
    reason = "failed to read WAV file";
    return false;
  }
  return true;
}

}  // namespace

bool read_upload_audio(const httplib::MultipartFormData& upload, bool convert, bool diarize,
                       upload_audio& audio, std::string& reason) {
  if (convert) return read_converted(upload.content, diarize, audio, reason);
  if (!read_wav(upload.content, audio.samples, audio.channel_samples, diarize, true)) {
    std::fprintf(stderr, "error: failed to read WAV file\n");
    reason = "failed to read WAV file";
    return false;
  }
  return true;
}
