// What the console shows of a transcription while the engine runs, and how.
#ifndef VELMORA_CONSOLE_PRINT_OPTIONS_H_
#define VELMORA_CONSOLE_PRINT_OPTIONS_H_

#include <cstdint>
#include <string>

// Filled by the caller for one engine run; the printer only reads it.
struct console_print_options {
  bool timestamps = true;       // "[t0 --> t1]  " before each segment
  bool diarize = false;         // a speaker label from the two channels, when given
  bool colours = false;         // tokens coloured by confidence instead of plain text
  bool special_tokens = false;  // special tokens among the coloured ones
  bool speaker_turns = false;   // the marker after a segment the model ends with a turn
  std::string speaker_turn_marker = " [SPEAKER_TURN]";  // printed for a speaker turn
  int32_t progress_step_percent = 5;                    // step between two progress lines
};

#endif  // VELMORA_CONSOLE_PRINT_OPTIONS_H_
