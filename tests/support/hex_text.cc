/*
 * Writes each byte as two lower-case hex digits, so the bytes 0x0a 0xff become "0aff".
 */
#include "tests/support/hex_text.h"

#include <cstdio>

std::string hex_text(const unsigned char* bytes, size_t length) {
  std::string text;
  char two[3];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    text += two;
  }
  return text;
}
