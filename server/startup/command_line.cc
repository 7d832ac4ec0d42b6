/*
 * Turns argv into values in the two settings records and prints the usage text from those same
 * records. option_table ties each option name to a pointer into the caller's records, find_option
 * looks an argument up there, and store_value converts the text that follows an option to suit the
 * kind of field. Arguments are handled from left to right and written at once, so a repeated
 * option replaces its earlier value unless it collects a list, and a failure leaves the options
 * before it stored. The usage text is written by hand and does not come from the table.
 */
#include "server/startup/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "console/console_lines.h"
#include "server/records/number_text.h"

namespace {

// One accepted option and the field it writes; exactly one of the field pointers is set.
struct option_target {
  const char* short_name;  // null when the option has only a long form
  // Set in every row, which lets find_option compare it without a null test.
  const char* long_name;
  // Which of these five pointers is not null tells the parse loop and store_value what kind of
  // option this is; there is no separate tag.
  int32_t* int_field = nullptr;
  float* float_field = nullptr;
  std::string* string_field = nullptr;
  bool* flag_field = nullptr;
  std::vector<std::string>* list_field = nullptr;  // a repeatable option: each value is added
  bool flag_value = true;                          // what a flag option stores
  int32_t int_minimum = std::numeric_limits<int32_t>::min();  // smallest value int_field takes
  int32_t int_maximum = std::numeric_limits<int32_t>::max();  // largest value int_field takes
};

// Builds one row per option with pointers into d and s, so the table must not outlive either
// record. -h and --help have no row, because the parse loop handles them before the lookup. A new
// option needs a row here and its own line in print_usage.
std::vector<option_target> option_table(decode_settings& d, server_settings& s) {
  // Leaves the range at the whole of int32_t, so that negative values get through: "-mc -1" stores
  // the -1 that max_context takes as the engine default.
  auto integer = [](const char* short_name, const char* long_name, int32_t* field) {
    // The braces fill only the two names; the other members keep their default initialisers, so
    // every field pointer not assigned below stays null.
    option_target o{short_name, long_name};
    o.int_field = field;
    return o;
  };
  // A limit or a count: 0 or more.
  auto amount = [](const char* long_name, int32_t* field) {
    option_target o{nullptr, long_name};
    o.int_field = field;
    o.int_minimum = 0;
    return o;
  };
  // A port is 16 bits: the socket layer would silently wrap a larger one.
  auto port = [](const char* long_name, int32_t* field) {
    option_target o{nullptr, long_name};
    o.int_field = field;
    o.int_minimum = 1;
    o.int_maximum = 65535;
    return o;
  };
  // Both ends are accepted: with 1 and 86400, --request-timeout takes 1 and 86400 and refuses 0
  // and 86401.
  auto bounded = [](const char* long_name, int32_t* field, int32_t minimum, int32_t maximum) {
    option_target o{nullptr, long_name};
    o.int_field = field;
    o.int_minimum = minimum;
    o.int_maximum = maximum;
    return o;
  };
  auto real = [](const char* short_name, const char* long_name, float* field) {
    option_target o{short_name, long_name};
    o.float_field = field;
    return o;
  };
  // Nothing checks the text during parsing. main tests the language name afterwards, and
  // build_context_params the -dtw preset.
  auto text = [](const char* short_name, const char* long_name, std::string* field) {
    option_target o{short_name, long_name};
    o.string_field = field;
    return o;
  };
  auto list = [](const char* long_name, std::vector<std::string>* field) {
    option_target o{nullptr, long_name};
    o.list_field = field;
    return o;
  };
  // value is what the mere presence of the option stores, so an option that switches something off
  // passes false: --no-gpu clears gpu_enabled, which starts as true.
  auto flag = [](const char* short_name, const char* long_name, bool* field, bool value) {
    option_target o{short_name, long_name};
    o.flag_field = field;
    o.flag_value = value;
    return o;
  };
  // The order of the rows carries no meaning as long as the names stay unique, since find_option
  // returns the first match.
  return {
      integer("-t", "--threads", &d.threads),
      integer("-p", "--processors", &d.processors),
      integer("-ot", "--offset-t", &d.offset_t),
      integer("-on", "--offset-n", &d.offset_n),
      integer("-d", "--duration", &d.duration),
      integer("-mc", "--max-context", &d.max_context),
      integer("-ml", "--max-len", &d.max_len),
      integer("-bo", "--best-of", &d.best_of),
      integer("-bs", "--beam-size", &d.beam_size),
      integer("-ac", "--audio-ctx", &d.audio_ctx),
      real("-wt", "--word-thold", &d.word_thold),
      real("-et", "--entropy-thold", &d.entropy_thold),
      real("-lpt", "--logprob-thold", &d.logprob_thold),
      flag("-debug", "--debug-mode", &d.debug_mode, true),
      flag("-tr", "--translate", &d.translate, true),
      flag("-di", "--diarize", &d.diarize, true),
      flag("-tdrz", "--tinydiarize", &d.tinydiarize, true),
      flag("-sow", "--split-on-word", &d.split_on_word, true),
      flag("-nf", "--no-fallback", &d.no_fallback, true),
      text("-fp", "--font-path", &d.font_path),
      flag("-ps", "--print-special", &d.print_special, true),
      flag("-pc", "--print-colors", &d.print_colors, true),
      flag("-pr", "--print-realtime", &d.print_realtime, true),
      flag("-pp", "--print-progress", &d.print_progress, true),
      flag("-nt", "--no-timestamps", &d.no_timestamps, true),
      text("-l", "--language", &d.language),
      flag("-dl", "--detect-language", &d.detect_language, true),
      text(nullptr, "--prompt", &d.prompt),
      text("-m", "--model", &d.model),
      text("-oved", "--ov-e-device", &d.ov_e_device),
      text("-dtw", "--dtw", &d.dtw),
      flag("-ng", "--no-gpu", &d.gpu_enabled, false),
      flag("-fa", "--flash-attn", &d.flash_attn, true),
      port("--port", &s.port),
      text(nullptr, "--host", &s.host),
      text(nullptr, "--public", &s.public_folder),
      text(nullptr, "--request-path", &s.request_path),
      text(nullptr, "--inference-path", &s.inference_path),
      flag(nullptr, "--convert", &s.convert, true),
      flag(nullptr, "--allow-fetch", &s.allow_fetch, true),
      amount("--max-duration", &s.max_duration_s),
      amount("--max-upload-mb", &s.max_upload_mb),
      text(nullptr, "--api-key-file", &s.api_key_file),
      // Each waiting request holds a blocking thread of its own.
      bounded("--max-queue", &s.max_queue, 0, 1000),
      bounded("--request-timeout", &s.request_timeout_s, 1, 86400),
      bounded("--drain-timeout", &s.drain_timeout_s, 0, 86400),
      // Each session holds a blocking thread and a decoder of its own (the model's
      // decoder_bytes, velmora_model_info: about 80 MB with pocketsphinx).
      bounded("--max-live", &s.max_live, 0, 1000),
      flag(nullptr, "--arrival-order", &s.arrival_order, true),
      list("--allowed-host", &s.allowed_hosts),
      // The rates the live resampler takes (audio/live_resampler.h).
      bounded("--live-sample-rate", &s.live_sample_rate, 8000, 48000),
      amount("--max-uploads-mb", &s.max_uploads_mb),
      bounded("--live-idle-timeout", &s.live_idle_timeout_s, 0, 86400),
  };
}

// Returns a pointer into table, or null for an unknown name, so the table must stay alive and
// unchanged while the row is in use. Names are compared whole and case-sensitively: neither --Port
// nor --port=80 finds the --port row.
const option_target* find_option(const std::vector<option_target>& table, const std::string& arg) {
  for (const option_target& o : table) {
    // The null test has to come first: comparing a std::string with a null pointer is undefined,
    // and long-only options have no short name.
    if ((o.short_name && arg == o.short_name) || arg == o.long_name) return &o;
  }
  return nullptr;
}

// Stores value in the option's field; false when a number field cannot hold it or the
// number is outside the option's range (the field is then left as it was).
bool store_value(const option_target& o, const std::string& value) {
  // Text is taken as it stands, the empty string included, so --prompt "" clears the prompt.
  if (o.string_field) {
    *o.string_field = value;
    return true;
  }
  if (o.list_field) {
    // Unlike a plain string option, a list refuses an empty value; the comma test in print_usage
    // counts on entries that are not empty.
    if (value.empty()) return false;
    o.list_field->push_back(value);
    return true;
  }
  if (o.int_field) {
    // The number is parsed into a local, so that one outside the range never reaches the record:
    // --port 70000 fits an int32_t but exceeds 65535, and the port keeps its former value.
    int32_t number = 0;
    if (parse_int32(value, number) != number_status::ok || number < o.int_minimum ||
        number > o.int_maximum) {
      return false;
    }
    *o.int_field = number;
    return true;
  }
  // Only a float option may get this far. The parse loop deals with flags itself, and a flag
  // passed in here would dereference a null float_field.
  return parse_float(value, *o.float_field) == number_status::ok;
}

// Returns string literals, which live as long as the program, so the pointer can go straight to a
// %s.
const char* bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

// Walks argv once and stops at the first bad value. Nothing is rolled back: "-t 8 -p x" returns
// false with threads already 8, and the usage the caller then prints shows that 8.
bool parse_command_line(int argc, char** argv, decode_settings& settings, server_settings& server) {
  // Holds the rows that option points to below, so it has to last for the whole loop.
  const std::vector<option_target> table = option_table(settings, server);
  // Starts at 1 because argv[0] is the program name.
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      // Shows the values stored so far, so "-t 8 -h" lists 8 threads while "-h -t 8" still lists
      // the default.
      print_usage(argc, argv, settings, server);
      std::exit(0);
    }
    const option_target* option = find_option(table, arg);
    if (!option) {
      print_err("error: unknown argument: %s\n", arg.c_str());
      print_usage(argc, argv, settings, server);
      // std::exit does not return, so option is never null past this block.
      std::exit(0);
    }
    // A flag takes no value, so the next argument is read as an option: in "--convert true" the
    // word true ends up as an unknown argument.
    if (option->flag_field) {
      *option->flag_field = option->flag_value;
      continue;
    }
    // Checked before argv is read again, since the option may be the last argument.
    if (i + 1 >= argc) {
      print_err("error: missing value for option '%s'\n", arg.c_str());
      return false;
    }
    // Steps past the value so that the loop does not read it as an option: for "-t 8 -tr", i goes
    // from 1 to 2 here and the loop moves on to 3. The value is taken even when it begins with a
    // dash, which negative numbers such as "-bs -1" need.
    const std::string value = argv[++i];
    if (!store_value(*option, value)) {
      print_err("error: invalid value '%s' for option '%s'\n", value.c_str(), arg.c_str());
      return false;
    }
  }
  // Also reached with no options at all, when both records keep what the caller put in them.
  return true;
}

// Prints whatever the records hold at the time of the call, so the bracketed column shows defaults
// only for options not yet parsed. The widths in the formats pad values to 7 columns, aligned
// left; a longer value is printed in full and pushes its description to the right.
void print_usage(int /*argc*/, char** argv, const decode_settings& d, const server_settings& s) {
  print_err("\n");
  print_err("usage: %s [options] \n", argv[0]);
  print_err("\n");
  print_err("options:\n");
  print_err("  -h,        --help              [default] show this help message and exit\n");
  print_err("  -t N,      --threads N         [%-7d] number of threads to use during computation\n",
            d.threads);
  print_err(
      "  -p N,      --processors N      [%-7d] number of processors to use during computation\n",
      d.processors);
  print_err("  -ot N,     --offset-t N        [%-7d] time offset in milliseconds\n", d.offset_t);
  print_err("  -on N,     --offset-n N        [%-7d] segment index offset\n", d.offset_n);
  print_err(
      "  -d  N,     --duration N        [%-7d] duration of audio to process in milliseconds\n",
      d.duration);
  print_err(
      "  -mc N,     --max-context N     [%-7d] maximum number of text context tokens to store\n",
      d.max_context);
  print_err("  -ml N,     --max-len N         [%-7d] maximum segment length in characters\n",
            d.max_len);
  print_err("  -sow,      --split-on-word     [%-7s] split on word rather than on token\n",
            bool_text(d.split_on_word));
  print_err("  -bo N,     --best-of N         [%-7d] number of best candidates to keep\n",
            d.best_of);
  print_err("  -bs N,     --beam-size N       [%-7d] beam size for beam search\n", d.beam_size);
  print_err("  -ac N,     --audio-ctx N       [%-7d] audio context size (0 - all)\n", d.audio_ctx);
  // Thresholds are rounded to two decimals for display only: 0.014 is shown as 0.01 but kept as
  // parsed.
  print_err("  -wt N,     --word-thold N      [%-7.2f] word timestamp probability threshold\n",
            d.word_thold);
  print_err("  -et N,     --entropy-thold N   [%-7.2f] entropy threshold for decoder fail\n",
            d.entropy_thold);
  print_err(
      "  -lpt N,    --logprob-thold N   [%-7.2f] log probability threshold for decoder fail\n",
      d.logprob_thold);
  print_err("  -debug,    --debug-mode        [%-7s] enable debug mode (eg. dump log_mel)\n",
            bool_text(d.debug_mode));
  print_err("  -tr,       --translate         [%-7s] translate from source language to english\n",
            bool_text(d.translate));
  print_err("  -di,       --diarize           [%-7s] stereo audio diarization\n",
            bool_text(d.diarize));
  print_err("  -tdrz,     --tinydiarize       [%-7s] enable tinydiarize (requires a tdrz model)\n",
            bool_text(d.tinydiarize));
  print_err(
      "  -nf,       --no-fallback       [%-7s] do not use temperature fallback while decoding\n",
      bool_text(d.no_fallback));
  print_err("  -ps,       --print-special     [%-7s] print special tokens\n",
            bool_text(d.print_special));
  print_err("  -pc,       --print-colors      [%-7s] print colors\n", bool_text(d.print_colors));
  print_err("  -pr,       --print-realtime    [%-7s] print output in realtime\n",
            bool_text(d.print_realtime));
  print_err("  -pp,       --print-progress    [%-7s] print progress\n",
            bool_text(d.print_progress));
  print_err("  -nt,       --no-timestamps     [%-7s] do not print timestamps\n",
            bool_text(d.no_timestamps));
  // The formats are printf-style, so a std::string has to be passed as c_str() to match %s.
  print_err("  -l LANG,   --language LANG     [%-7s] spoken language ('auto' for auto-detect)\n",
            d.language.c_str());
  print_err("  -dl,       --detect-language   [%-7s] exit after automatically detecting language\n",
            bool_text(d.detect_language));
  print_err("             --prompt PROMPT     [%-7s] initial prompt\n", d.prompt.c_str());
  print_err(
      "  -m FNAME,  --model FNAME       [%-7s] model path, or hf:org/name[@revision] fetched "
      "from the Hugging Face hub\n",
      d.model.c_str());
  print_err(
      "  -oved D,   --ov-e-device DNAME [%-7s] the OpenVINO device used for encode inference\n",
      d.ov_e_device.c_str());
  print_err("  -dtw MODEL --dtw MODEL         [%-7s] compute token-level timestamps\n",
            d.dtw.c_str());
  print_err("  --host HOST,                   [%-7s] Hostname/ip-adress for the server\n",
            s.host.c_str());
  print_err("  --port PORT,                   [%-7d] Port number for the server\n", s.port);
  print_err("  --public PATH,                 [%-7s] Path to the public folder\n",
            s.public_folder.c_str());
  print_err("  --request-path PATH,           [%-7s] Request path for all requests\n",
            s.request_path.c_str());
  print_err("  --inference-path PATH,         [%-7s] Inference path for all requests\n",
            s.inference_path.c_str());
  print_err(
      "  --convert,                     [%-7s] Convert audio to WAV, requires ffmpeg on the server",
      bool_text(s.convert));
  // Ends the --convert line, whose own format has no line break.
  print_err("\n");
  print_err(
      "  --max-duration SECONDS,        [%-7d] Longest audio accepted in seconds (0 - no "
      "limit)\n",
      s.max_duration_s);
  print_err(
      "  --max-upload-mb N,             [%-7d] Largest request body in MB (0 - no "
      "limit)\n",
      s.max_upload_mb);
  print_err(
      "  --api-key-file FILE,           [%-7s] File whose first line is the key requests "
      "must send\n",
      s.api_key_file.c_str());
  print_err(
      "  --max-queue N,                 [%-7d] Requests that may wait for the engine; "
      "more get 503\n",
      s.max_queue);
  print_err(
      "  --request-timeout N,           [%-7d] Seconds a client may take to send one "
      "request\n",
      s.request_timeout_s);
  print_err(
      "  --drain-timeout SECONDS,       [%-7d] Seconds a stop waits for requests in "
      "flight\n",
      s.drain_timeout_s);
  // Shows the result of live_session_limit, which is given both records, rather than the raw
  // max_live field.
  print_err(
      "  --max-live N,                  [%-7d] Live transcription sessions at once; "
      "more get 503\n",
      live_session_limit(s, d));
  print_err(
      "  --arrival-order,               [%-7s] Serve waiting requests as they came, not "
      "shortest first\n",
      bool_text(s.arrival_order));
  // Joins the repeated --allowed-host values into one column: a and b give "a,b", and no hosts
  // give blanks. The comma goes in only once hosts has text, so none leads the list.
  std::string hosts;
  for (const std::string& h : s.allowed_hosts) hosts += (hosts.empty() ? "" : ",") + h;
  print_err(
      "  --allowed-host NAME,           [%-7s] A host name of this server that /load "
      "accepts; repeatable\n",
      hosts.c_str());
  print_err(
      "  --live-sample-rate HZ,         [%-7d] Rate of live audio sent without a config or WAV "
      "header\n",
      s.live_sample_rate);
  print_err(
      "  --allow-fetch,                 [%-7s] /load may download an hf: name; else only "
      "what the cache holds\n",
      bool_text(s.allow_fetch));
  print_err(
      "  --max-uploads-mb N,            [%-7d] Request bodies held at once in MB; more get "
      "503\n",
      s.max_uploads_mb);
  print_err(
      "  --live-idle-timeout SECONDS,   [%-7d] Seconds a live session may send no audio "
      "(0 - no limit)\n",
      s.live_idle_timeout_s);
}
