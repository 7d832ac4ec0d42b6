// Live segment and progress lines against scripted engine results.
#include "console/segment_printer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "console/colours.h"
#include "tests/support/output_capture.h"
#include "tests/support/scripted_engine.h"

namespace {

// Times are in hundredths of a second, so 57 prints as 00:00:00.570. The token probabilities 0.5,
// 0.75 and 0.96 fall in colours 0, 2 and 6, which tells the tokens apart in the output. The
// closing flag marks a speaker turn after the first segment.
scripted_run two_segments() {
  scripted_run run;
  run.segments = {
      {" Hello world",
       57,
       150,
       {{50001, "<s>", 1.0f}, {10, " Hello", 0.5f}, {11, " world", 0.75f}},
       true},
      {" again", 150, 200, {{12, " again", 0.96f}}, false},
  };
  return run;
}

std::string colour(int index) { return confidence_colours[index]; }

}  // namespace

TEST(SegmentPrinter, LayoutFollowsTimestampsDiarizeColoursAndTurns) {
  std::vector<std::vector<float>> channels(2, std::vector<float>(32000, 0.0f));
  // Channel 0 is loud for the first 24000 samples and channel 1 for the rest. At 16000 samples a
  // second the change comes at 1.5 s, exactly where the first segment ends, so the segments belong
  // to speakers 0 and 1.
  for (int i = 0; i < 32000; ++i) channels[i < 24000 ? 0 : 1][i] = 0.5f;
  const std::vector<std::vector<float>> no_channels;
  const std::string reset = colour_reset;

  struct settings_case {
    const char* name;
    std::function<void(console_print_options&)> adjust;
    bool stereo;
    int n_new;  // segments announced by the call: 2 = the whole run, 1 = only the last
    std::string output;
  };
  const settings_case cases[] = {
      {"timestamps", [](console_print_options&) {}, false, 2,
       "\n[00:00:00.570 --> 00:00:01.500]   Hello world\n"
       "[00:00:01.500 --> 00:00:02.000]   again\n"},
      {"later call has no leading line end", [](console_print_options&) {}, false, 1,
       "[00:00:01.500 --> 00:00:02.000]   again\n"},
      {"no timestamps run together", [](console_print_options& o) { o.timestamps = false; }, false,
       2, "\n Hello world again"},
      {"diarized lines without times",
       [](console_print_options& o) {
         // Without times the segments would run together on one line; diarizing alone gives each
         // its own line.
         o.timestamps = false;
         o.diarize = true;
       },
       true, 2, "\n(speaker 0) Hello world\n(speaker 1) again\n"},
      {"diarize without two channels", [](console_print_options& o) { o.diarize = true; }, false, 1,
       "[00:00:01.500 --> 00:00:02.000]   again\n"},
      {"colours skip special tokens",
       [](console_print_options& o) {
         // The "<s>" token is left out here, and with neither times nor speakers no line feed
         // follows the last segment.
         o.colours = true;
         o.timestamps = false;
       },
       false, 2,
       "\n" + colour(0) + " Hello" + reset + colour(2) + " world" + reset + colour(6) + " again" +
           reset},
      {"colours with special tokens and speakers",
       [](console_print_options& o) {
         o.colours = true;
         o.special_tokens = true;
         o.diarize = true;
       },
       true, 1,
       "[00:00:01.500 --> 00:00:02.000]  (speaker 1)" + colour(6) + " again" + reset + "\n"},
      {"speaker turn marker",
       [](console_print_options& o) {
         // The marker goes before the line feed, and just after the first segment, whose turn flag
         // is set.
         o.speaker_turns = true;
         o.speaker_turn_marker = " <turn>";
       },
       false, 2,
       "\n[00:00:00.570 --> 00:00:01.500]   Hello world <turn>\n"
       "[00:00:01.500 --> 00:00:02.000]   again\n"},
  };
  script_engine_run(two_segments());
  for (const settings_case& c : cases) {
    // A new context for each case, so that no option set by one adjust carries over into the next.
    segment_print_context context;
    c.adjust(context.options);
    context.channel_samples = c.stereo ? &channels : &no_channels;
    EXPECT_EQ(captured_output(
                  stdout, [&] { on_new_segment(scripted_context(), nullptr, c.n_new, &context); }),
              c.output)
        << c.name;
  }

  // With special tokens printed, the speaker text precedes every token, special ones too.
  segment_print_context context;
  context.options.colours = true;
  context.options.special_tokens = true;
  context.options.timestamps = false;
  context.options.diarize = true;
  context.channel_samples = &channels;
  scripted_run run = two_segments();
  // With one segment left, announcing one covers the whole run, so the output begins with a line
  // feed, unlike the earlier cases that announce one of two.
  run.segments.pop_back();
  script_engine_run(run);
  EXPECT_EQ(
      captured_output(stdout, [&] { on_new_segment(scripted_context(), nullptr, 1, &context); }),
      "\n(speaker 0)" + colour(6) + "<s>" + reset + "(speaker 0)" + colour(0) + " Hello" + reset +
          "(speaker 0)" + colour(2) + " world" + reset + "\n");
}

// A report is printed once it reaches the last mark plus the step, and the mark then moves up by
// one step, not to the report. With step 5, 12 passes 5 and 13 passes 10, but 14 is short of 15. A
// step of 0 prints every report.
TEST(SegmentPrinter, ProgressAdvancesOneStepPerReport) {
  const struct {
    int step;
    std::vector<int> reports;
    std::vector<int> printed;
  } cases[] = {
      {5, {0, 5, 10, 15}, {5, 10, 15}},
      {5, {0, 12, 13, 14}, {12, 13}},
      {5, {100, 100, 100}, {100, 100, 100}},
      {0, {0, 0, 7}, {0, 0, 7}},
  };
  for (const auto& c : cases) {
    // The mark lives in the context, so all reports of a case share one and each case starts again
    // from zero.
    segment_print_context context;
    context.options.progress_step_percent = c.step;
    std::string expected;
    for (int p : c.printed) {
      char line[64];
      std::snprintf(line, sizeof line, "velmora_print_progress_callback: progress = %3d%%\n", p);
      expected += line;
    }
    EXPECT_EQ(captured_output(stderr,
                              [&] {
                                for (int p : c.reports) {
                                  print_progress(nullptr, nullptr, p, &context);
                                }
                              }),
              expected);
  }
}
