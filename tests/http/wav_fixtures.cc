/*
 * Converts between 16-bit sample vectors and WAV bytes for the tests. Reading walks the RIFF
 * chunks by their stated sizes until it has a PCM format chunk followed by data; writing emits a
 * fixed 44-byte header and then the samples. The stereo builder interleaves its two channels and
 * hands them to the general writer. Header numbers are assembled byte by byte, while samples are
 * copied in the host's byte order, so the host must be little-endian like the format.
 */
#include "tests/http/wav_fixtures.h"

#include <algorithm>
#include <cstring>

#include "tests/support/temp_files.h"

namespace {

uint32_t read_u32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  // The cast stops a signed char from spreading its sign bit: bytes 80 3e 00 00 give 16000. The
  // caller must have checked that four bytes are there.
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

std::vector<int16_t> read_pcm16_samples(const std::string& path) {
  const std::string bytes = read_file(path);
  std::vector<int16_t> samples;
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    return samples;
  }
  bool pcm16 = false;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const size_t size = read_u32(bytes, at + 4);
    const size_t body = at + 8;
    if (id == "fmt " && body + 16 <= bytes.size()) {
      // Format tag 1 at offset 0 and 16 bits per sample at offset 14; a data chunk counts only
      // after this has held.
      pcm16 = read_u16(bytes, body) == 1 && read_u16(bytes, body + 14) == 16;
    } else if (id == "data" && pcm16) {
      // A stated size past the end of the file is cut to the bytes present, and an odd last byte
      // is dropped: 101 bytes give 50 samples.
      const size_t n = std::min(size, bytes.size() - body) / 2;
      samples.resize(n);
      std::memcpy(samples.data(), bytes.data() + body, n * 2);
      return samples;
    }
    // Chunks start at even offsets, so a 5-byte body is followed by one pad byte.
    at = body + size + (size & 1);
  }
  return samples;
}

std::string wav_image(const std::vector<int16_t>& interleaved, int channels, int sample_rate) {
  const uint32_t data_size = static_cast<uint32_t>(interleaved.size() * 2);
  std::string bytes = "RIFF";
  // Counts all that follows this field: 4 for WAVE, 24 for the format chunk, 8 for the data
  // header, then the samples.
  put_u32(bytes, 36 + data_size);
  bytes += "WAVEfmt ";
  put_u32(bytes, 16);
  put_u16(bytes, 1);
  put_u16(bytes, static_cast<uint16_t>(channels));
  put_u32(bytes, static_cast<uint32_t>(sample_rate));
  put_u32(bytes, static_cast<uint32_t>(sample_rate * channels * 2));
  put_u16(bytes, static_cast<uint16_t>(channels * 2));
  put_u16(bytes, 16);
  bytes += "data";
  put_u32(bytes, data_size);
  bytes.append(reinterpret_cast<const char*>(interleaved.data()), data_size);
  return bytes;
}

std::string stereo_wav_image(const std::vector<int16_t>& left, const std::vector<int16_t>& right) {
  const size_t n = std::max(left.size(), right.size());
  // Zero-filled to the longer channel: left {1, 2, 3} with right {9} becomes {1, 9, 2, 0, 3, 0}.
  std::vector<int16_t> interleaved(2 * n, 0);
  for (size_t i = 0; i < left.size(); ++i) interleaved[2 * i] = left[i];
  for (size_t i = 0; i < right.size(); ++i) interleaved[2 * i + 1] = right[i];
  return wav_image(interleaved, 2, 16000);
}
