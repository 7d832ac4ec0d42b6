// Digests written as the hub writes them, in lower-case hex: commits, file checksums.
#ifndef VELMORA_TESTS_SUPPORT_HEX_TEXT_H_
#define VELMORA_TESTS_SUPPORT_HEX_TEXT_H_

#include <cstddef>
#include <string>

std::string hex_text(const unsigned char* bytes, size_t length);

#endif  // VELMORA_TESTS_SUPPORT_HEX_TEXT_H_
