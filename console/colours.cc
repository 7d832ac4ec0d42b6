/*
 * Maps an RGB colour to the nearer of two xterm palette candidates, one from the colour cube and
 * one from the grey ramp, and builds from such colours the table that confidence_colour_index
 * points into.
 */
#include "console/colours.h"

#include <cmath>

int32_t rgb_to_xterm256(int32_t r, int32_t g, int32_t b) {
  // Weights of the usual luma formula; the sum order matters for values right at .5.
  const int32_t av = static_cast<int32_t>((g * 0.587 + r * 0.299) + b * 0.114 + 0.5);
  // Truncation toward zero gives step 0 for av below 3, and the cap stops bright values from
  // passing step 23, which is entry 255.
  const int32_t il = av > 238 ? 23 : (av - 3) / 10;
  const int32_t ql = il * 10 + 8;

  static const int32_t cube_value[6] = {0, 95, 135, 175, 215, 255};
  auto cube_index = [](int32_t v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
  const int32_t ir = cube_index(r), ig = cube_index(g), ib = cube_index(b);
  const int32_t qr = cube_value[ir], qg = cube_value[ig], qb = cube_value[ib];

  const int32_t cube_distance = (qr - r) * (qr - r) + (qg - g) * (qg - g) + (qb - b) * (qb - b);
  const int32_t grey_distance = (ql - r) * (ql - r) + (ql - g) * (ql - g) + (ql - b) * (ql - b);
  // For 128, 128, 128 the cube level 135 is 147 away and the grey level 128 is 0 away, so the
  // result is 232 + 12 = 244.
  if (cube_distance > grey_distance) return 232 + il;
  return 16 + 36 * ir + 6 * ig + ib;
}

std::string xterm256_colour(int32_t r, int32_t g, int32_t b) {
  return "\033[38;5;" + std::to_string(rgb_to_xterm256(r, g, b)) + "m";
}

const std::vector<std::string> confidence_colours = {
    xterm256_colour(220, 5, 12),   xterm256_colour(232, 96, 28),  xterm256_colour(241, 147, 45),
    xterm256_colour(246, 193, 65), xterm256_colour(247, 240, 86), xterm256_colour(144, 201, 135),
    xterm256_colour(78, 178, 101),
};

int32_t confidence_colour_index(float p) {
  const int32_t size = static_cast<int32_t>(confidence_colours.size());
  const double scaled = std::pow(static_cast<double>(p), 3.0) * size;
  // Clamped before the cast, so that a probability outside [0, 1] or NaN stays defined.
  if (!(scaled > 0.0)) return 0;
  // p = 0.9 scales to 5.1 and gives 5; p = 1 scales to 7, one past the end, and needs this clamp.
  if (scaled >= size) return size - 1;
  return static_cast<int32_t>(scaled);
}

const char* const colour_reset = "\033[0m";
