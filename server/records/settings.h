// Settings records of the server: decoding settings (command line, then per request) and
// server settings (command line only), and the names of the answer formats.
#ifndef VELMORA_SERVER_SETTINGS_H_
#define VELMORA_SERVER_SETTINGS_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

extern const std::string format_json;
extern const std::string format_text;
extern const std::string format_srt;
extern const std::string format_vtt;
extern const std::string format_verbose_json;

// Everything that shapes a transcription and the console output around it. Start-up keeps a
// copy, decode_defaults, that every request is reset to when it ends.
struct decode_settings {
  // engine threads per run
  int32_t threads = std::min(4, static_cast<int32_t>(std::thread::hardware_concurrency()));
  int32_t processors = 1;             // processors handed to the engine's parallel run
  int32_t offset_t = 0;               // start offset into the audio, ms
  int32_t offset_n = 0;               // segment index offset of SRT cues
  int32_t duration = 0;               // ms of audio to process, 0 = all
  int32_t progress_step_percent = 5;  // step between two progress lines
  int32_t max_context = -1;           // text context tokens, negative = engine default
  int32_t max_len = 0;                // maximum segment length in characters, 0 = engine's 60
  int32_t best_of = 2;                // candidates of a greedy run
  int32_t beam_size = -1;             // beam width; above 1 asks for beam search
  int32_t audio_ctx = 0;              // audio context size, 0 = all
  float word_thold = 0.01f;           // word timestamp probability threshold
  float entropy_thold = 2.40f;        // entropy threshold of a decoding fallback
  float logprob_thold = -1.00f;       // log probability threshold of a decoding fallback
  float temperature = 0.0f;           // initial sampling temperature
  float temperature_inc = 0.2f;       // temperature step of a fallback
  bool debug_mode = false;            // the engine's debug output
  bool translate = false;             // translate into English
  bool detect_language = false;       // detect the language instead of using language
  bool diarize = false;               // speaker guess from the two channels of a stereo upload
  bool tinydiarize = false;           // speaker-turn detection by the model
  bool split_on_word = false;         // cut long segments at word boundaries only
  bool no_fallback = false;           // shown in the usage text only
  bool print_special = false;         // special tokens on the console
  bool print_colors = false;          // console tokens coloured by confidence
  bool print_realtime = false;        // segments on the console as they are recognised
  bool print_progress = false;        // progress lines on the console
  bool no_timestamps = false;         // answers and console lines without times
  bool stream = false;                // answer as server-sent events while the engine runs
  bool gpu_enabled = true;            // ask the engine for a GPU
  bool flash_attn = false;            // ask the engine for flash attention
  std::string language = "en";        // language code, or "auto"
  std::string prompt;                 // initial prompt of the decoder
  std::string font_path = "/System/Library/Fonts/Supplemental/Courier New Bold.ttf";  // unused
  std::string model = "models/quav-base.en.bin";        // model path or hub name, at start-up
  std::string response_format = format_json;            // answer format of a request
  std::string speaker_turn_marker = " [SPEAKER_TURN]";  // console text after a speaker turn
  std::string ov_e_device = "CPU";                      // device of the OpenVINO encoder
  std::string dtw;  // alignment-head preset name; empty = no DTW token times
};

// Network and routing settings; read-only once the server listens.
struct server_settings {
  std::string host = "127.0.0.1";                        // address to listen on
  std::string public_folder = "examples/server/public";  // static files served under "/"
  std::string request_path;                              // prefix of every route
  std::string inference_path = "/inference";  // route of transcriptions, after request_path
  int32_t port = 8080;                        // port to listen on
  int32_t read_timeout_s = 600;               // longest wait for a client's next bytes, seconds
  int32_t write_timeout_s = 600;  // longest wait for a client to take the answer, seconds
  bool convert = false;           // convert every upload with ffmpeg before reading it
  // /load may download a model named on the hub; without it, /load takes only names that are
  // already in the hub's cache (and paths), so that a client cannot make the server fetch
  // gigabytes. -m always fetches.
  bool allow_fetch = false;
  // longest audio accepted, seconds; 0 = no limit. Four hours fit any real recording and
  // bound what a small compressed upload becomes (an 85 kB FLAC holds six hours of silence).
  int32_t max_duration_s = 14400;
  // largest request body, MiB (2^20 bytes); 0 = no limit. 1024 holds nine hours of 16 kHz mono
  // WAV, or a long recording in any compressed format.
  int32_t max_upload_mb = 1024;
  std::string api_key_file;         // file whose first line is the access key; empty = none
  int32_t max_queue = 64;           // engine requests that may wait behind the running one
  int32_t request_timeout_s = 120;  // longest time a client may take to send one request, s
  int32_t drain_timeout_s = 30;     // longest wait for requests in flight at a stop, s
  int32_t max_live = -1;       // live sessions at once; -1 = as many as the engine threads (-t)
  bool arrival_order = false;  // serve waiting transcriptions as they came, not shortest first
  // Sample rate of live audio whose session names none (no config, no WAV header), Hz.
  int32_t live_sample_rate = 16000;
  // Names of this server a model reload may be addressed to (its Host), beside the address it
  // listens on and, for a loopback or any address, "localhost".
  std::vector<std::string> allowed_hosts;
  // request bodies held at once, MiB; 0 = no limit. A body is held from its first byte until its
  // request is answered: a transcription holds its upload while it waits for the engine, and
  // then its samples beside it, twice the size of a WAV upload. 2048 lets two uploads of the
  // largest size wait at once; more are refused (503) rather than multiply the server's memory.
  int32_t max_uploads_mb = 2048;
  // longest a live session may go without audio, seconds; 0 = no limit. A session holds a
  // decoder and one of --max-live places: one that sends nothing but answers pings would keep
  // it from everyone else.
  int32_t live_idle_timeout_s = 30;
};

// How many live sessions may run at once: --max-live, or by default the thread count.
int32_t live_session_limit(const server_settings& server, const decode_settings& decode);

#endif  // VELMORA_SERVER_SETTINGS_H_
