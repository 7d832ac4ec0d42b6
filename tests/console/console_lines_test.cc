// The server's console lines: written as formatted, whatever request a thread works for, until
// stamping is turned on; then every line of a thread that works for a request begins with the
// time and the request's id, and the lines of other threads stay as they are.
#include "console/console_lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/output_capture.h"

namespace {

TEST(ConsoleLines, AsFormattedUnlessStamped) {
  const std::string out = captured_output(stdout, [] {
    const line_origin_scope origin("4f9c2a1e0b7d3c55");
    print_out("Received request: %s\n", "one.wav");
  });
  EXPECT_EQ(out, "Received request: one.wav\n");
  EXPECT_EQ(captured_output(stderr, [] { print_err("\n%s: %d\n\n", "error", 7); }),
            "\nerror: 7\n\n");

  set_line_stamps(true);
  const std::string stamped = captured_output(stderr, [] {
    const line_origin_scope outer("outer-id");
    {
      const line_origin_scope inner("4f9c2a1e0b7d3c55");
      print_err("first\n\nsecond\n");
    }
    print_err("after\n");
  });
  // Another thread works for no request: its lines carry nothing.
  const std::string other = captured_output(stderr, [] {
    const line_origin_scope origin("not-the-other-thread");
    std::thread([] { print_err("plain\n"); }).join();
  });
  set_line_stamps(false);
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z id=";
  EXPECT_TRUE(std::regex_match(
      stamped, std::regex(stamp + "4f9c2a1e0b7d3c55 first\n\n" + stamp +
                          "4f9c2a1e0b7d3c55 second\n" + stamp + "outer-id after\n")))
      << stamped;
  EXPECT_EQ(other, "plain\n");
}

TEST(ConsoleLines, TimesInUtcWithMilliseconds) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797893881123));
  EXPECT_EQ(iso_time(at), "2026-12-21T22:58:01.123Z");
}

}  // namespace
