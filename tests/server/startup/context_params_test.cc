/*
 * Passes decode settings through build_context_params and checks the record it fills: first the
 * decoder count for a table of thread and processor pairs, then the switches and the DTW preset.
 * The refusal of a preset is checked by the false return and the exact line on standard error.
 */
#include "server/startup/context_params.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(ContextParams, TheEngineLoadsTheDecodersThatEveryRunUses) {
  struct decoders_case {
    int32_t threads;
    int32_t processors;
    // Each factor is raised to at least 1 before the product, so {-4, 2} gives 1 x 2 = 2, and
    // INT_MAX x INT_MAX stays at INT_MAX instead of overflowing.
    int32_t n_decoders;
  };
  // The engine caps the count itself (at 8); below 1 counts as 1, as in a run.
  const decoders_case cases[] = {{1, 1, 1},   {4, 1, 4},   {2, 3, 6},
                                 {16, 1, 16}, {0, 1, 1},   {-4, 2, 2},
                                 {3, 0, 3},   {-2, -3, 1}, {INT_MAX, INT_MAX, INT_MAX}};
  for (const decoders_case& c : cases) {
    decode_settings settings;
    settings.threads = c.threads;
    settings.processors = c.processors;
    velmora_context_params params{};
    ASSERT_TRUE(build_context_params(settings, params));
    EXPECT_EQ(c.n_decoders, params.n_decoders) << c.threads << " x " << c.processors;
  }
}

TEST(ContextParams, SwitchesAndPresetsReachTheRecord) {
  decode_settings settings;
  settings.gpu_enabled = false;
  settings.flash_attn = true;
  settings.dtw = "base.en";
  velmora_context_params params{};
  ASSERT_TRUE(build_context_params(settings, params));
  EXPECT_FALSE(params.gpu);
  EXPECT_TRUE(params.flash_attention);
  EXPECT_TRUE(params.dtw_timestamps);
  EXPECT_EQ(5, params.dtw_heads_preset);
  // Only the case differs from the name accepted above: presets match case-sensitively.
  settings.dtw = "base.EN";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(build_context_params(settings, params));
  EXPECT_EQ("error: unknown DTW preset 'base.EN'\n", testing::internal::GetCapturedStderr());
}

}  // namespace
