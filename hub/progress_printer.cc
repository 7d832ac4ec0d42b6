/*
 * Turns the events of a download into console text. progress_printer returns a callback that hands
 * each event to print, which asks progress_line or done_line for the wording. On a terminal one
 * line is redrawn in place, and line_open carries from event to event whether that line still
 * lacks its newline; elsewhere progress is dropped and outcomes are written as whole lines. print
 * takes no lock, so calls to one callback must not overlap.
 */
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>

#include "hub/fetch.h"

namespace {

// Sizes as the hub shows them: decimal units.
std::string size_text(double bytes) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  int unit = 0;
  // The bound of 4 keeps unit inside the array, so 5000 TB stays "5000.0 TB"; 377600000 is divided
  // twice and gives "377.6 MB".
  while (bytes >= 1000 && unit < 4) {
    bytes /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

std::string duration_text(double seconds) {
  if (seconds < 10) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
  }
  // Rounding comes before the split into units, so 59.7 becomes "1 min 0 s" and not "60 s".
  const long whole = std::lround(seconds);
  if (whole < 60) return std::to_string(whole) + " s";
  if (whole < 3600) return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
  return std::to_string(whole / 3600) + " h " + std::to_string(whole / 60 % 60) + " min";
}

// Bytes a second over this download so far; 0 before there is anything to measure.
double rate_of(const fetch_event& event) {
  // Bytes kept from an earlier attempt are left out, or a resumed download would look too fast.
  const double moved = static_cast<double>(event.bytes_done - event.bytes_at_start);
  return event.seconds > 0.05 && moved > 0 ? moved / event.seconds : 0;
}

// "model.safetensors  120.5 MB / 377.6 MB  45.2 MB/s  6 s left"
std::string progress_line(const fetch_event& event) {
  std::string line = event.file + "  " + size_text(static_cast<double>(event.bytes_done));
  if (event.bytes_total > 0) line += " / " + size_text(static_cast<double>(event.bytes_total));
  const double rate = rate_of(event);
  if (rate > 0) {
    line += "  " + size_text(rate) + "/s";
    // Reached only with a rate above 0, so the division is sound; 80 MB left at 4 MB/s gives "20 s
    // left".
    if (event.bytes_total > event.bytes_done) {
      line += "  " +
              duration_text(static_cast<double>(event.bytes_total - event.bytes_done) / rate) +
              " left";
    }
  }
  return line;
}

std::string done_line(const fetch_event& event) {
  std::string line = event.file + ": " + size_text(static_cast<double>(event.bytes_done)) + " in " +
                     duration_text(event.seconds);
  // The size is the whole file's but the rate is not: 300 MB resumed at 200 MB in 10 s shows 10.0
  // MB/s.
  const double rate = rate_of(event);
  if (rate > 0) line += " (" + size_text(rate) + "/s)";
  if (event.bytes_at_start > 0) line += ", resumed at " + size_text(event.bytes_at_start);
  return line + " from " + event.url;
}

struct printer_state {
  std::ostream* out;
  bool terminal;
  bool line_open = false;  // a redrawn line is on the screen without its newline
};

void print(printer_state& state, const fetch_event& event) {
  std::ostream& out = *state.out;
  auto end_open_line = [&] {
    if (state.line_open) out << "\n";
    state.line_open = false;
  };
  switch (event.what) {
    case fetch_event::kind::started:
    case fetch_event::kind::progress:
      if (state.terminal) {
        // Back to the line's start, the line, then the rest of the old one cleared.
        out << "\r" << progress_line(event) << "\x1b[K" << std::flush;
        state.line_open = true;
      }
      return;
    case fetch_event::kind::downloaded:
      if (state.terminal)
        out << "\r" << done_line(event) << "\x1b[K\n";
      else
        out << done_line(event) << "\n";
      // The finished line was written over the redrawn one and ended it, so end_open_line is not
      // needed here.
      state.line_open = false;
      break;
    case fetch_event::kind::found:
      end_open_line();
      out << event.file << ": in the cache";
      if (!event.message.empty()) out << " (" << event.message << ")";
      out << "\n";
      break;
    case fetch_event::kind::waiting:
      end_open_line();
      out << event.file << ": waiting, " << event.message << "\n";
      break;
    case fetch_event::kind::absent:
      return;  // an optional file: its absence is no news
    case fetch_event::kind::failed:
      end_open_line();
      out << event.file << ": failed, from " << event.url << ": " << event.message << "\n";
      break;
  }
  out << std::flush;
}

}  // namespace

std::function<void(const fetch_event&)> progress_printer(std::ostream& out, bool terminal) {
  // Copies of the returned function share this state, and with it line_open; out is kept by
  // address and must outlive them all.
  auto state = std::make_shared<printer_state>(printer_state{&out, terminal});
  return [state](const fetch_event& event) { print(*state, event); };
}

std::function<void(const fetch_event&)> standard_error_progress() {
  return progress_printer(std::cerr, isatty(STDERR_FILENO) == 1);
}
