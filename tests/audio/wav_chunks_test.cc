/*
 * Checks that a WAV image in memory is reduced to its format, fact and data chunks, with sizes
 * that match what is left. Small builders make both the input and the expected image, and the two
 * are compared byte for byte.
 */
#include "audio/wav_chunks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Least significant byte first: 4 becomes 04 00 00 00.
std::string le32(uint32_t v) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
  return bytes;
}

// A chunk with its pad byte; declared overrides the size field.
std::string chunk(const std::string& id, const std::string& body, int64_t declared = -1) {
  std::string c = id + le32(declared < 0 ? body.size() : static_cast<uint32_t>(declared)) + body;
  // A declared size gets no pad byte, so a case can append the bytes that are really there: 100
  // declared, then "abcd".
  if (declared < 0 && body.size() % 2 != 0) c.push_back('\0');
  return c;
}

std::string riff(const std::string& chunks) {
  // The size covers "WAVE" and the chunks, so it is 4 when there are none.
  return "RIFF" + le32(static_cast<uint32_t>(chunks.size() + 4)) + "WAVE" + chunks;
}

// The first chunk of a kind is the one kept, and the walk ends at the data chunk. Data cut short
// is kept with a corrected size, whereas a cut format chunk is dropped.
TEST(EssentialWavChunks, KeepsFormatAndDataOnly) {
  const std::string fmt = chunk("fmt ", std::string(16, '\x01'));
  const std::string fact = chunk("fact", le32(4));
  const std::string data = chunk("data", "abcd");
  // Eight header bytes and three of data make 11; the pad byte is the twelfth.
  const std::string odd_data = chunk("data", "abc");  // with its pad byte
  const std::string list = chunk("LIST", "INFO" + chunk("ISFT", "velmora"));
  const std::string cue = chunk("cue ", le32(0));
  const std::string odd_junk = chunk("JUNK", "x");
  struct {
    const char* name;
    std::string image;
    std::string expected;
  } cases[] = {
      {"already minimal", riff(fmt + data), riff(fmt + data)},
      {"metadata around", riff(list + fmt + cue + fact + list + data + list),
       riff(fmt + fact + data)},
      {"odd chunk sizes keep the alignment", riff(odd_junk + fmt + odd_junk + data),
       riff(fmt + data)},
      {"data pad byte dropped", riff(fmt + odd_data), riff(fmt + odd_data.substr(0, 11))},
      {"nothing after the data chunk", riff(fmt + data + fmt + data), riff(fmt + data)},
      {"repeated format and fact chunks",
       riff(fmt + fact + chunk("fmt ", "INFOISFT") + fact + data), riff(fmt + fact + data)},
      {"data cut short gets the size of what is there", riff(fmt + chunk("data", "", 100) + "abcd"),
       riff(fmt + data)},
      {"a skipped chunk running past the end", riff(fmt + chunk("LIST", "", 0xFFFFFFF0) + data),
       riff(fmt)},
      {"a format chunk cut short", riff(chunk("fmt ", "", 16) + "12345"), riff("")},
      {"a last odd chunk gets its pad byte", riff(chunk("fmt ", "abc").substr(0, 11)),
       riff(chunk("fmt ", "abc"))},
      {"a partial chunk header", riff(fmt + "dat"), riff(fmt)},
      {"no chunks", riff(""), riff("")},
  };
  for (const auto& c : cases) EXPECT_EQ(essential_wav_chunks(c.image), c.expected) << c.name;
}

}  // namespace
