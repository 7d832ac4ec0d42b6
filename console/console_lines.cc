/*
 * Formats printf-style text into one string, puts a UTC time and a request id before its non-empty
 * lines when asked, and writes it to a standard stream with one flushed call. The prefix needs
 * both a process-wide atomic switch and an origin object current on the writing thread. Origin
 * objects form a stack per thread through their outer pointers, so they must end in reverse order,
 * on the thread that made them.
 */
#include "console/console_lines.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

thread_local const line_origin_scope* current_origin = nullptr;
std::atomic<bool> stamps{false};

std::string formatted(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  // This pass only measures, and it uses up the list it reads, hence the copy: "%d ms" with 12
  // gives n = 5.
  const int n = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  if (n <= 0) return "";
  // The extra byte takes the terminating null that vsnprintf writes; pop_back drops it again.
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.pop_back();
  return text;
}

// The stamp before every line of text that has something on it.
std::string stamped(const std::string& text, const std::string& stamp) {
  // "a\n\nb" gets a stamp before a and before b, none on the empty line between.
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && c != '\n') out += stamp;
    out += c;
    line_start = c == '\n';
  }
  return out;
}

void write_text(FILE* to, const char* format, va_list args) {
  std::string text = formatted(format, args);
  if (stamps.load() && current_origin != nullptr) {
    text = stamped(text, iso_time(std::chrono::system_clock::now()) +
                             " id=" + current_origin->request_id + " ");
  }
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

}  // namespace

void print_out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_text(stdout, format, args);
  va_end(args);
}

void print_err(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_text(stderr, format, args);
  va_end(args);
}

line_origin_scope::line_origin_scope(const std::string& id)
    : request_id(id), outer(current_origin) {
  current_origin = this;
}

line_origin_scope::~line_origin_scope() { current_origin = outer; }

void set_line_stamps(bool on) { stamps = on; }

std::string iso_time(std::chrono::system_clock::time_point at) {
  const auto since_epoch = at.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // Taking off the whole seconds first leaves 0 to 999 for a time since 1970: 5.123 s gives 123.
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
  return text;
}
