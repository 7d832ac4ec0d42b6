/*
 * Walks the chunks of a WAV image once and copies the few that decoding needs into a new string.
 * The walk ends at the data chunk, at a needed chunk that is cut short, or where fewer than 8
 * bytes are left for a chunk header. The RIFF size is written last, once the copy's length is
 * known.
 */
#include "audio/wav_chunks.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

uint32_t read_le32(const char* bytes) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void append_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

}  // namespace

std::string essential_wav_chunks(const std::string& image) {
  std::string kept = image.substr(0, 12);
  bool have_fmt = false;
  bool have_fact = false;
  // Sizes come from the image and may be anything; 64-bit positions cannot overflow on them.
  const uint64_t size = image.size();
  uint64_t position = 12;
  while (position + 8 <= size) {
    const char* header = image.data() + position;
    const uint64_t length = read_le32(header + 4);
    const uint64_t body = position + 8;
    const uint64_t available = size - body;
    if (std::memcmp(header, "data", 4) == 0) {
      // The pad byte after odd-sized data belongs to nothing that is read.
      const uint64_t present = length < available ? length : available;
      kept.append("data");
      append_le32(kept, static_cast<uint32_t>(present));
      kept.append(image, body, present);
      break;
    }
    // Chunk bodies take an even number of bytes, so a length of 5 moves the walk on by 6.
    const uint64_t padded = length + (length & 1);
    bool* seen = std::memcmp(header, "fmt ", 4) == 0   ? &have_fmt
                 : std::memcmp(header, "fact", 4) == 0 ? &have_fact
                                                       : nullptr;
    if (seen != nullptr && !*seen) {
      if (length > available) break;
      kept.append(header, 8);
      kept.append(image, body, padded < available ? padded : available);
      // The image ended right after an odd-sized body; the pad it lacks is added to keep the copy
      // even.
      if (padded > available) kept.push_back('\0');
      *seen = true;
    }
    position = body + padded;
  }
  // A 16-byte format chunk and 100 bytes of data make 12 + 24 + 108 = 144 bytes, so 136 is stored.
  const uint32_t riff_size = static_cast<uint32_t>(kept.size() - 8);
  for (int i = 0; i < 4; ++i) kept[4 + i] = static_cast<char>(riff_size >> (8 * i) & 0xFF);
  return kept;
}
