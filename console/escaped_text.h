// Client text made safe to repeat on the console.
#ifndef VELMORA_CONSOLE_ESCAPED_TEXT_H_
#define VELMORA_CONSOLE_ESCAPED_TEXT_H_

#include <string>

// text with every control character written out as an escape, so that a file name or path
// from a client cannot end a console line, start a forged one or send terminal commands:
// "\n", "\r", "\t" for those three, "\xHH" (two lower-case hex digits) for the other C0
// controls and DEL, and "\xc2\xHH" for the UTF-8 form of a C1 control (U+0080 to U+009F),
// which some terminals obey like ESC "[". Every other byte, invalid UTF-8 and backslashes
// included, is kept as it is. Console lines only: answers to clients carry the bytes unchanged.
std::string escaped_text(const std::string& text);

#endif  // VELMORA_CONSOLE_ESCAPED_TEXT_H_
