// Converts uploads of any audio format to 16 kHz mono 16-bit WAV with the ffmpeg program.
#ifndef VELMORA_AUDIO_CONVERSION_H_
#define VELMORA_AUDIO_CONVERSION_H_

#include <string>
#include <vector>

// Runs a program found on PATH with the given argument vector (args[0] is the program),
// without a shell; its standard output and standard error go to the server's standard
// output. Returns true when it ran and exited with status 0.
bool run_program(const std::vector<std::string>& args);

// Creates a new file, mode 0600, in the folder TMPDIR names (or the system's temporary
// folder), with a unique name ending in ".wav", and writes content to it. On success path
// holds its name. Returns false when no such file could be made or written; no file is left.
bool write_temporary_wav(const std::string& content, std::string& path);

// Rewrites the file at path (a name the server made itself) as 16 kHz mono 16-bit WAV, in
// place, through ffmpeg's output file path + "_temp.wav". On failure returns false with
// reason set to a one-sentence cause that may be shown to the client ("FFmpeg conversion
// failed." and the like); the output file is then gone (unless another process owned that
// name), while path itself is left for the caller to remove.
bool convert_upload_to_wav(const std::string& path, std::string& reason);

#endif  // VELMORA_AUDIO_CONVERSION_H_
