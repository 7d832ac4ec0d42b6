// The one place where the server's own lines reach the console: lifecycle lines on standard
// output, diagnostics on standard error, each written whole and flushed at once (the console is
// often a pipe or a log file, read while the server runs). The live segments and progress that
// the engine's callbacks print are segment_printer.h's.
//
// A line written on a thread that works for a request knows that request (line_origin_scope),
// so that it can carry the request's id and the time when stamping is on. It is off: the
// console's lines are read by clients of the server and by its tests as they are.
#ifndef VELMORA_CONSOLE_CONSOLE_LINES_H_
#define VELMORA_CONSOLE_CONSOLE_LINES_H_

#include <chrono>
#include <string>

// Formats as printf does and writes the text to standard output, or to standard error.
void print_out(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print_err(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The request that the lines written on this thread are for, until the scope ends; scopes nest.
struct line_origin_scope {
  explicit line_origin_scope(const std::string& request_id);
  ~line_origin_scope();
  line_origin_scope(const line_origin_scope&) = delete;
  line_origin_scope& operator=(const line_origin_scope&) = delete;

  std::string request_id;
  const line_origin_scope* outer = nullptr;
};

// With stamping on, each line that a thread with an origin writes begins with the time and the
// request's id, as the request log writes them: "2026-12-21T22:58:01.123Z id=4f9c2a1e0b7d3c55 ".
void set_line_stamps(bool on);

// A time as the request log and the stamps write it, in UTC with milliseconds.
std::string iso_time(std::chrono::system_clock::time_point at);

#endif  // VELMORA_CONSOLE_CONSOLE_LINES_H_
