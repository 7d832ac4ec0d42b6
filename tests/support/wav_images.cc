/*
 * Converts between 16-bit samples and whole WAV images held in strings, with no audio library.
 * Parsing walks the RIFF chunks until it meets the sample data, and building appends a fixed
 * 44-byte header and then the samples. Both directions go through the little-endian helpers, so
 * the host's byte order does not matter.
 */
#include "tests/support/wav_images.h"

#include <algorithm>

#include "tests/support/temp_files.h"

namespace {

uint32_t read_u32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  // Starts at the highest byte; the uint8_t cast stops a negative char from sign-extending over
  // the other bits.
  for (int k = 3; k >= 0; --k) value = value << 8 | static_cast<uint8_t>(bytes[at + k]);
  return value;
}

uint16_t read_u16(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1])
                                                                     << 8);
}

void put_u32(std::string& bytes, uint32_t value) {
  for (int k = 0; k < 4; ++k) bytes += static_cast<char>(value >> (8 * k) & 0xff);
}

void put_u16(std::string& bytes, uint16_t value) {
  bytes += static_cast<char>(value & 0xff);
  bytes += static_cast<char>(value >> 8);
}

}  // namespace

bool pcm16_samples_of(const std::string& wav_image, std::vector<int16_t>& interleaved,
                      int& channels) {
  if (wav_image.size() < 12 || wav_image.compare(0, 4, "RIFF") != 0 ||
      wav_image.compare(8, 4, "WAVE") != 0) {
    return false;
  }
  bool pcm16 = false;
  for (size_t at = 12; at + 8 <= wav_image.size();) {
    const std::string id = wav_image.substr(at, 4);
    const size_t size = read_u32(wav_image, at + 4);
    const size_t body = at + 8;
    if (id == "fmt " && body + 16 <= wav_image.size()) {
      pcm16 = read_u16(wav_image, body) == 1 && read_u16(wav_image, body + 14) == 16;
      channels = read_u16(wav_image, body + 2);
    } else if (id == "data") {
      // The format must come before the data, since only a fmt chunk sets pcm16.
      if (!pcm16) return false;
      // Caps a size field that runs past the end; an odd last byte is dropped, so 7 bytes give 3
      // samples.
      interleaved.resize(std::min(size, wav_image.size() - body) / 2);
      for (size_t i = 0; i < interleaved.size(); ++i) {
        interleaved[i] = static_cast<int16_t>(read_u16(wav_image, body + 2 * i));
      }
      return true;
    }
    // Chunks are padded to even length: a body at 20 with size 5 puts the next chunk at 26.
    at = body + size + (size & 1);
  }
  return false;
}

std::vector<int16_t> read_pcm16_samples(const std::string& path) {
  std::vector<int16_t> samples;
  int channels = 0;
  // An unreadable file arrives as empty text and fails the 12-byte header check.
  if (!pcm16_samples_of(read_file(path), samples, channels)) samples.clear();
  return samples;
}

std::string wav_image(const std::vector<int16_t>& interleaved, int channels, int sample_rate) {
  const uint32_t data_size = static_cast<uint32_t>(interleaved.size() * 2);
  std::string bytes = "RIFF";
  // Counts everything after this field: 4 for WAVE, 24 for the fmt chunk, 8 for the data header,
  // then the samples.
  put_u32(bytes, 36 + data_size);
  bytes += "WAVEfmt ";
  put_u32(bytes, 16);
  put_u16(bytes, 1);  // PCM
  put_u16(bytes, static_cast<uint16_t>(channels));
  put_u32(bytes, static_cast<uint32_t>(sample_rate));
  put_u32(bytes, static_cast<uint32_t>(sample_rate * channels * 2));
  put_u16(bytes, static_cast<uint16_t>(channels * 2));
  put_u16(bytes, 16);
  bytes += "data";
  put_u32(bytes, data_size);
  for (const int16_t s : interleaved) put_u16(bytes, static_cast<uint16_t>(s));
  return bytes;
}

std::string stereo_wav_image(const std::vector<int16_t>& left, const std::vector<int16_t>& right) {
  const size_t n = std::max(left.size(), right.size());
  // Zero-filling supplies the padding: left {1, 2} with right {5} becomes {1, 5, 2, 0}.
  std::vector<int16_t> interleaved(2 * n, 0);
  for (size_t i = 0; i < left.size(); ++i) interleaved[2 * i] = left[i];
  for (size_t i = 0; i < right.size(); ++i) interleaved[2 * i + 1] = right[i];
  return wav_image(interleaved, 2, 16000);
}
