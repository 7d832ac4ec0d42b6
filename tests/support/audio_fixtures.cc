/*
 * Makes the audio uploads, leaving the WAV layout to the shared WAV helpers and the MP3 encoding
 * to ffmpeg. Failure shows as false or an empty string, so callers must check before they send the
 * result.
 */
#include "tests/support/audio_fixtures.h"

#include <cstring>
#include <random>
#include <utility>

#include "tests/support/program_runner.h"
#include "tests/support/temp_files.h"
#include "tests/support/wav_images.h"

bool mono_samples_of(const std::string& wav_image, std::vector<int16_t>& samples) {
  int channels = 0;
  std::vector<int16_t> interleaved;
  // The caller's samples are replaced only after both checks pass; on false they keep their old
  // content.
  if (!pcm16_samples_of(wav_image, interleaved, channels) || channels != 1) return false;
  samples = std::move(interleaved);
  return true;
}

std::string stereo_with_voice_on(const std::vector<int16_t>& voice, bool left) {
  const std::vector<int16_t> silence(voice.size(), 0);
  return left ? stereo_wav_image(voice, silence) : stereo_wav_image(silence, voice);
}

std::string mp3_of(const std::string& wav_path) {
  const std::string dir = make_temp_dir("velmora-mp3-");
  if (dir.empty()) return "";
  program_run run;
  run.args = {"ffmpeg",     "-nostdin", "-v",  "error",          "-i", wav_path, "-codec:a",
              "libmp3lame", "-b:a",     "64k", dir + "/clip.mp3"};
  const program_result result = run_captured(run);
  // The clip is read before its folder is removed; a failed run gives an empty string and still
  // cleans up.
  const std::string mp3 = result.exit_status == 0 ? read_file(dir + "/clip.mp3") : "";
  remove_tree(dir);
  return mp3;
}

std::string garbage_bytes(size_t size, uint32_t seed) {
  // The engine's output is fixed by the standard, so a seed repeats the same bytes.
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  // Noise that happens to start like an MP3 frame could decode; make sure it does not.
  std::memcpy(&bytes[0], "NOISE", bytes.size() < 5 ? bytes.size() : 5);
  return bytes;
}
