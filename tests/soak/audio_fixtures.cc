/*
 * Turns speech samples into upload bodies and back: a WAV image is parsed chunk by chunk into
 * samples, samples are written out behind a 44-byte header, and ffmpeg makes the MP3 form. The
 * byte helpers put the low byte first in both directions, whatever the host's byte order. Parsing
 * reports failure with false, encoding with an empty string.
 */
#include "tests/soak/audio_fixtures.h"

#include <cstring>
#include <random>

#include "tests/support/program_runner.h"
#include "tests/support/temp_files.h"

namespace {

uint32_t le32(const std::string& s, size_t at) {
  // The cast through unsigned char keeps a byte such as 0xff at 255; a signed char would spread
  // its sign over the higher bytes.
  const auto b = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i]));
  };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

uint16_t le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                               static_cast<unsigned char>(s[at + 1]) << 8);
}

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i) & 0xff));
}

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}

}  // namespace

bool mono_samples_of(const std::string& wav_image, std::vector<int16_t>& samples) {
  if (wav_image.size() < 12 || wav_image.compare(0, 4, "RIFF") != 0 ||
      wav_image.compare(8, 4, "WAVE") != 0) {
    return false;
  }
  // Stays false until a matching fmt chunk is seen, so a data chunk that comes first is refused.
  bool mono_pcm16 = false;
  for (size_t at = 12; at + 8 <= wav_image.size();) {
    const std::string id = wav_image.substr(at, 4);
    const size_t size = le32(wav_image, at + 4);
    const size_t body = at + 8;
    // A chunk that claims more bytes than the image holds ends the parse; the sample reads below
    // rely on this bound.
    if (body + size > wav_image.size()) return false;
    if (id == "fmt " && size >= 16) {
      mono_pcm16 = le16(wav_image, body) == 1 && le16(wav_image, body + 2) == 1 &&
                   le16(wav_image, body + 14) == 16;
    } else if (id == "data") {
      if (!mono_pcm16) return false;
      // An odd last byte is dropped: a size of 5 gives 2 samples.
      samples.resize(size / 2);
      for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(le16(wav_image, body + 2 * i));
      }
      return true;
    }
    // Chunks start at even offsets, so an odd size has a pad byte after it: a 5-byte chunk at 12
    // has its body at 20, and the next chunk starts at 20 + 5 + 1 = 26.
    at = body + size + (size & 1);
  }
  return false;
}

std::string wav_image_of(const std::vector<int16_t>& interleaved, int channels) {
  const uint32_t data_size = static_cast<uint32_t>(interleaved.size() * 2);
  std::string image = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, so two samples give 36 + 4 = 40.
  put32(image, 36 + data_size);
  image += "WAVEfmt ";
  put32(image, 16);
  put16(image, 1);  // PCM
  put16(image, static_cast<uint16_t>(channels));
  put32(image, 16000);
  put32(image, 16000 * 2 * channels);
  put16(image, static_cast<uint16_t>(2 * channels));
  put16(image, 16);
  image += "data";
  put32(image, data_size);
  for (const int16_t s : interleaved) put16(image, static_cast<uint16_t>(s));
  return image;
}

std::string stereo_with_voice_on(const std::vector<int16_t>& voice, bool left) {
  std::vector<int16_t> interleaved(voice.size() * 2, 0);
  // Left samples sit at even indexes and right ones at odd; the other channel keeps its initial
  // zeros.
  for (size_t i = 0; i < voice.size(); ++i) interleaved[2 * i + (left ? 0 : 1)] = voice[i];
  return wav_image_of(interleaved, 2);
}

std::string mp3_of(const std::string& wav_path) {
  const std::string dir = make_temp_dir("velmora-mp3-");
  if (dir.empty()) return "";
  program_run run;
  run.args = {"ffmpeg",     "-nostdin", "-v",  "error",          "-i", wav_path, "-codec:a",
              "libmp3lame", "-b:a",     "64k", dir + "/clip.mp3"};
  const program_result result = run_captured(run);
  const std::string mp3 = result.exit_status == 0 ? read_file(dir + "/clip.mp3") : "";
  remove_tree(dir);
  return mp3;
}

std::string garbage_bytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  // Noise that happens to start like an MP3 frame could decode; make sure it does not.
  std::memcpy(&bytes[0], "NOISE", bytes.size() < 5 ? bytes.size() : 5);
  return bytes;
}
