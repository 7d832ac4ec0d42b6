// The uploaded file of an inference request as samples for the engine.
#ifndef VELMORA_SERVER_UPLOAD_AUDIO_H_
#define VELMORA_SERVER_UPLOAD_AUDIO_H_

#include <httplib.h>

#include <string>
#include <vector>

// Samples of one upload, as the engine and the speaker guess take them.
struct upload_audio {
  std::vector<float> samples;                       // mono, the engine's rate, in [-1, 1)
  std::vector<std::vector<float>> channel_samples;  // left and right when diarizing, else empty
};

// Reads upload's bytes as a WAV image, or, with convert, writes them to a temporary file that
// ffmpeg rewrites as WAV, reads that and removes it (on every way out). With diarize the audio
// must be stereo and its channels are kept. Returns false with reason set to the cause the
// client is told ("failed to read WAV file", "FFmpeg conversion failed." ...).
bool read_upload_audio(const httplib::MultipartFormData& upload, bool convert, bool diarize,
                       upload_audio& audio, std::string& reason);

#endif  // VELMORA_SERVER_UPLOAD_AUDIO_H_
