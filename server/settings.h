// Settings records of the server: decoding settings (command line, then per request) and
// server settings (command line only), and the names of the answer formats.
#ifndef VELMORA_SERVER_SETTINGS_H_
#define VELMORA_SERVER_SETTINGS_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>

extern const std::string format_json;
extern const std::string format_text;
extern const std::string format_srt;
extern const std::string format_vtt;
extern const std::string format_verbose_json;

// Everything that shapes a transcription and the console output around it. Start-up keeps a
// copy, decode_defaults, that every request is reset to when it ends.
struct decode_settings {
  int32_t threads = std::min(4, static_cast<int32_t>(std::thread::hardware_concurrency()));
  int32_t processors = 1;
  int32_t offset_t = 0;               // start offset into the audio, ms
  int32_t offset_n = 0;               // segment index offset of SRT cues
  int32_t duration = 0;               // ms of audio to process, 0 = all
  int32_t progress_step_percent = 5;  // step between two progress lines
  int32_t max_context = -1;           // negative = engine default
  int32_t max_len = 0;                // maximum segment length in characters, 0 = engine's 60
  int32_t best_of = 2;
  int32_t beam_size = -1;
  int32_t audio_ctx = 0;
  float word_thold = 0.01f;
  float entropy_thold = 2.40f;
  float logprob_thold = -1.00f;
  float temperature = 0.0f;
  float temperature_inc = 0.2f;
  bool debug_mode = false;
  bool translate = false;
  bool detect_language = false;
  bool diarize = false;      // speaker guess from the two channels of a stereo upload
  bool tinydiarize = false;  // speaker-turn detection by the model
  bool split_on_word = false;
  bool no_fallback = false;  // shown in the usage text only
  bool print_special = false;
  bool print_colors = false;
  bool print_realtime = false;
  bool print_progress = false;
  bool no_timestamps = false;
  bool gpu_enabled = true;
  bool flash_attn = false;
  std::string language = "en";  // language code, or "auto"
  std::string prompt;
  std::string font_path = "/System/Library/Fonts/Supplemental/Courier New Bold.ttf";  // unused
  std::string model = "models/quav-base.en.bin";  // read at start-up only
  std::string response_format = format_json;
  std::string speaker_turn_marker = " [SPEAKER_TURN]";
  std::string ov_e_device = "CPU";
  std::string dtw;  // alignment-head preset name; empty = no DTW token timestamps
};

// Network and routing settings; read-only once the server listens.
struct server_settings {
  std::string host = "127.0.0.1";
  std::string public_folder = "examples/server/public";
  std::string request_path;  // prefix of every route
  std::string inference_path = "/inference";
  int32_t port = 8080;
  int32_t read_timeout_s = 600;
  int32_t write_timeout_s = 600;
  bool convert = false;  // convert every upload with ffmpeg before reading it
};

#endif  // VELMORA_SERVER_SETTINGS_H_
