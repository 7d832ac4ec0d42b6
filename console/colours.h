// Terminal colours of the console output: xterm 256-colour escapes chosen by token confidence.
#ifndef VELMORA_CONSOLE_COLOURS_H_
#define VELMORA_CONSOLE_COLOURS_H_

#include <cstdint>
#include <string>
#include <vector>

// Number of the xterm 256-colour palette entry nearest to the colour: the nearer of the 6x6x6
// cube entry and the grey-ramp entry, the cube winning ties.
int32_t rgb_to_xterm256(int32_t r, int32_t g, int32_t b);

// Foreground escape ESC "[38;5;<n>m" for the palette entry nearest to the colour.
std::string xterm256_colour(int32_t r, int32_t g, int32_t b);

// Seven foreground escapes from red (least confident) to green (most confident). Built before
// main runs and never changed, so any thread may read it.
extern const std::vector<std::string> confidence_colours;

// Index into confidence_colours for a token probability: p cubed, times 7, truncated, clamped.
int32_t confidence_colour_index(float p);

// Resets the terminal's colours.
extern const char* const colour_reset;

#endif  // VELMORA_CONSOLE_COLOURS_H_
