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

void write_le32(char* bytes, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(v >> (8 * i) & 0xFF);
}

}  // namespace

std::string essential_wav_chunks(const std::string& image) {
  std::string kept = image.substr(0, 12);
  // Sizes come from the image and may be anything; 64-bit positions cannot overflow on them.
  const uint64_t size = image.size();
  uint64_t position = 12;
  while (position + 8 <= size) {
    const char* header = image.data() + position;
    const uint64_t length = read_le32(header + 4);
    const uint64_t body = position + 8;
    const bool is_data = std::memcmp(header, "data", 4) == 0;
    const bool needed =
        is_data || std::memcmp(header, "fmt ", 4) == 0 || std::memcmp(header, "fact", 4) == 0;
    const uint64_t padded = length + (length & 1);
    if (needed) {
      const uint64_t available = size - body;
      kept.append(header, 8);
      // The data chunk's pad byte belongs to nothing that is read, so it is not copied.
      const uint64_t wanted = is_data ? length : padded;
      kept.append(image, body, wanted < available ? wanted : available);
      if (is_data || wanted > available) break;
    }
    position = body + padded;
  }
  if (kept.size() >= 8) write_le32(&kept[4], static_cast<uint32_t>(kept.size() - 8));
  return kept;
}
