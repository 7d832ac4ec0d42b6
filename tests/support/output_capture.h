// Captures what a piece of code writes on standard output or standard error of this process.
#ifndef VELMORA_TESTS_SUPPORT_OUTPUT_CAPTURE_H_
#define VELMORA_TESTS_SUPPORT_OUTPUT_CAPTURE_H_

#include <cstdio>
#include <functional>
#include <string>

// Runs action with the file descriptor of stream (stdout or stderr) sent to a file, and returns
// everything written there; the stream is flushed before and after.
std::string captured_output(FILE* stream, const std::function<void()>& action);

#endif  // VELMORA_TESTS_SUPPORT_OUTPUT_CAPTURE_H_
