// The palette mapping and the confidence colours built from it.
#include "console/colours.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(Colours, RgbMapsToTheNearestPaletteEntry) {
  const struct {
    int r, g, b;
    int number;
  } cases[] = {
      {0, 0, 0, 16},         // cube corner, distance 0 against the grey ramp's 192
      {255, 255, 255, 231},  // cube corner again: grey index 23 is value 238
      {128, 128, 128, 244},  // exactly on the grey ramp
      {0, 0, 255, 21},      {95, 135, 175, 67},  // exactly on cube values 1, 2, 3
      {220, 5, 12, 160},                         // the confidence colours, lowest to highest
      {232, 96, 28, 166},   {241, 147, 45, 208},  {246, 193, 65, 215},
      {247, 240, 86, 227},  {144, 201, 135, 114}, {78, 178, 101, 71},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rgb_to_xterm256(c.r, c.g, c.b), c.number) << c.r << "," << c.g << "," << c.b;
    EXPECT_EQ(xterm256_colour(c.r, c.g, c.b), "\x1b[38;5;" + std::to_string(c.number) + "m");
  }
}

TEST(Colours, ConfidenceTableRunsFromRedToGreen) {
  const char* expected[] = {"\x1b[38;5;160m", "\x1b[38;5;166m", "\x1b[38;5;208m", "\x1b[38;5;215m",
                            "\x1b[38;5;227m", "\x1b[38;5;114m", "\x1b[38;5;71m"};
  ASSERT_EQ(confidence_colours.size(), 7u);
  for (size_t k = 0; k < 7; ++k) EXPECT_EQ(confidence_colours[k], expected[k]) << k;
  EXPECT_STREQ(colour_reset, "\x1b[0m");
}

TEST(Colours, ProbabilityThresholdsAreCubeRootsOfSevenths) {
  // Each threshold is the cube root of k/7; just below it the colour is one lower.
  const struct {
    float p;
    int index;
  } cases[] = {
      {0.0f, 0},   {0.522f, 0}, {0.523f, 1}, {0.658f, 1}, {0.659f, 2}, {0.753f, 2},
      {0.754f, 3}, {0.829f, 3}, {0.830f, 4}, {0.893f, 4}, {0.894f, 5}, {0.949f, 5},
      {0.950f, 6}, {1.0f, 6},   {1.5f, 6},   {-1.0f, 0},  {NAN, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(confidence_colour_index(c.p), c.index) << c.p;
}
