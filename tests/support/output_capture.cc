/*
 * Points the stream's descriptor at a temporary file while the action runs, then restores the
 * saved descriptor and returns the file's text.
 */
#include "tests/support/output_capture.h"

#include <unistd.h>

#include "tests/support/temp_files.h"

std::string captured_output(FILE* stream, const std::function<void()>& action) {
  const std::string dir = make_temp_dir("velmora-capture-");
  const std::string path = dir + "/captured.txt";
  std::fflush(stream);
  const int saved = dup(fileno(stream));
  FILE* file = std::fopen(path.c_str(), "w");
  if (saved < 0 || file == nullptr) {
    action();
    return "";
  }
  dup2(fileno(file), fileno(stream));
  action();
  // Text still in the stdio buffer must reach the file before the descriptor is switched back.
  std::fflush(stream);
  dup2(saved, fileno(stream));
  close(saved);
  std::fclose(file);
  const std::string text = read_file(path);
  remove_tree(dir);
  return text;
}
