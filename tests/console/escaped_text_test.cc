// Client text on the console: control characters written out, everything else untouched.
#include "console/escaped_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapedText, ControlCharactersAreWrittenOut) {
  const struct {
    const char* name;
    // A std::string rather than a C string, so that a case can hold a zero byte: the one built
    // with length 6 keeps a, tab, b, zero, c and DEL, where a bare literal would stop after b.
    std::string text;
    std::string printed;
  } cases[] = {
      {"plain name", "speech.wav", "speech.wav"},
      {"empty", "", ""},
      {"forged log line", "a.wav\nSuccessfully loaded b.wav\r\n",
       "a.wav\\nSuccessfully loaded b.wav\\r\\n"},
      {"terminal escape", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"tab, zero byte, DEL", std::string("a\tb\0c\x7f", 6), "a\\tb\\x00c\\x7f"},
      {"every other C0 control", "\x01\x08\x0b\x0c\x1f", "\\x01\\x08\\x0b\\x0c\\x1f"},
      {"UTF-8 C1 controls (CSI, NEL)",
       "\xc2\x9b"
       "2J\xc2\x85",
       "\\xc2\\x9b2J\\xc2\\x85"},
      // Letters, signs and invalid UTF-8 are the client's business, not a console hazard.
      {"UTF-8 letters and no-break space", "caf\xc3\xa9 \xc2\xa0\xe2\x82\xac",
       "caf\xc3\xa9 \xc2\xa0\xe2\x82\xac"},
      {"lone C1 byte and a cut sequence", "\x9b\xc2", "\x9b\xc2"},
      {"backslashes and quotes", "C:\\up\\'x'.wav", "C:\\up\\'x'.wav"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped_text(c.text), c.printed) << c.name;
  }
}

TEST(EscapedText, NoControlByteSurvives) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  // In the ascending run 0xc2 is followed by 0xc3, so it holds no UTF-8 C1 control; the first and
  // last of them, U+0080 and U+009F, are appended here.
  every_byte += "\xc2\x80\xc2\x9f";
  const std::string printed = escaped_text(every_byte);
  for (size_t i = 0; i < printed.size(); ++i) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20 without
    // this cast.
    const unsigned char byte = static_cast<unsigned char>(printed[i]);
    EXPECT_FALSE(byte < 0x20 || byte == 0x7f) << "control byte " << int{byte} << " at " << i;
    // A 0xc2 may stay in the output, as before 0xc3 here; it is the pair with 0x80 to 0x9f that
    // must be gone.
    if (byte == 0xc2 && i + 1 < printed.size()) {
      const unsigned char next = static_cast<unsigned char>(printed[i + 1]);
      EXPECT_FALSE(next >= 0x80 && next <= 0x9f) << "C1 control at " << i;
    }
  }
}

}  // namespace
