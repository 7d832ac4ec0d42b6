// Converts uploads of any audio format to 16 kHz mono 16-bit WAV with the ffmpeg program.
#ifndef VELMORA_AUDIO_CONVERSION_H_
#define VELMORA_AUDIO_CONVERSION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How run_program runs a program.
struct run_options {
  int32_t time_limit_ms = 0;     // wall-clock limit, 0 = none; past it the program is killed
  bool echo_output = true;       // copy its output to the server's standard output as it comes
  size_t keep_output_bytes = 0;  // how much of its output to keep in run_outcome::output
};

// What became of a program that run_program started.
struct run_outcome {
  bool succeeded = false;     // it ran and exited with status 0
  bool timed_out = false;     // it was killed at the time limit
  std::string closing_lines;  // its last two non-empty output lines joined by " / " (each cut
                              // at 1000 bytes); else why it failed, when that is known
  std::string output;         // the first run_options::keep_output_bytes bytes of its output
};

// Runs a program found on PATH with the given argument vector (args[0] is the program),
// without a shell, in a process group of its own. It reads nothing (standard input is
// /dev/null), inherits no descriptor but its standard ones, and its standard output and
// standard error go into one pipe that is read here: echoed to the server's standard output
// when asked, and remembered as far as closing_lines needs. Past the time limit the whole process
// group is killed with SIGKILL, which no program can ignore. The program dies with the calling
// process: it gets SIGKILL when the server ends, even by SIGKILL (PR_SET_PDEATHSIG, set in the
// child before the program runs, so neither ffmpeg nor a model's proof outlives a server that
// was killed). Returns once the program has ended; any thread, which the program's life
// is tied to (the kernel sends that signal when the starting thread ends).
run_outcome run_program(const std::vector<std::string>& args, const run_options& options);

// run_program with no time limit and the output echoed; true when it exited with status 0.
bool run_program(const std::vector<std::string>& args);

// Creates a new file, mode 0600, in the folder TMPDIR names (or the system's temporary
// folder), with a unique name "velmora-<pid>-XXXXXX.wav" that carries this process's id, and
// writes content to it. On success path holds its name. Returns false when no such file could
// be made or written; no file is left.
bool write_temporary_wav(const std::string& content, std::string& path);

// Removes what servers that ended without cleaning up (killed during a conversion) left in the
// temporary folder: the files of write_temporary_wav's form and ffmpeg's outputs beside them
// ("..._temp.wav") that belong to this user and whose process is gone. Nothing else is
// touched: no file of a process that runs (another server's, whoever's), of another user or
// of another name, and no link or folder. A file that carries this process's own id counts as
// an earlier process's, so it is called at start, before the first conversion. Returns how
// many files went.
size_t remove_stale_temporary_files();

// The lowest sample rate an upload may have: no speech recording has less, and resampling a
// header that declares 1 Hz to 16 kHz would make hours of audio of a few kilobytes.
constexpr int32_t min_sample_rate_hz = 8000;

// How an upload is converted.
struct conversion_options {
  int32_t max_duration_s = 0;  // 0 = all of it; else ffmpeg writes at most this plus 1 s
  int32_t time_limit_s = 300;  // ffmpeg is killed when one conversion takes longer
  bool show_log = false;       // ffmpeg's banner and full log on standard output; else only
                               // its errors are kept, for cause
};

// The container formats ffmpeg may read an upload as, for its -format_whitelist: formats that
// hold their audio in the one file. Playlists and lists of other files (HLS, DASH, concat,
// image sequences...) are not among them, so an upload can make ffmpeg read nothing but itself.
extern const char* const conversion_formats;

// Rewrites the file at path (a name the server made itself) as 16 kHz mono 16-bit WAV, in
// place, through ffmpeg's output file path + "_temp.wav". First ffprobe reads the sample
// rates of its audio streams from their headers: one below min_sample_rate_hz is refused
// before anything is converted. ffprobe and ffmpeg may open no file but path and that output
// (file protocol only, container formats of conversion_formats only). On failure returns false
// with reason set to a one-sentence cause that may be shown to the client ("FFmpeg conversion
// failed.", "The audio's sample rate of 1 Hz is below 8000 Hz." and the like) and cause to
// the program's own last lines or what stopped it, for the console; the output file is then
// gone (unless another process owned that name), while path itself is left for the caller to
// remove. ffprobe runs within the same time limit, and shows its lines with show_log.
bool convert_upload_to_wav(const std::string& path, const conversion_options& options,
                           std::string& reason, std::string& cause);

#endif  // VELMORA_AUDIO_CONVERSION_H_
