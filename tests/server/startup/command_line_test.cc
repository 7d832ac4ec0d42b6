/*
 * Feeds argument lists to the command line parser and checks the settings it fills, the errors it
 * writes and the usage text printed from those settings. The tests share a helper that turns a
 * list of strings into the argc and argv of a real program, and they start from newly made decode
 * and server settings, so no option carries over from one case to the next. Accepted and refused
 * values are listed as tables that together pin both ends of the numeric ranges. The usage tests
 * parse first and print afterwards, because the text shows the values the settings hold at that
 * moment.
 */
#include "server/startup/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

// Runs the parser on "velmora-server" followed by args.
bool parse(std::vector<std::string> args, decode_settings& d, server_settings& s) {
  // The parser expects the program's name in front, as main receives it. The list was passed by
  // value, so the caller's copy stays as it was.
  args.insert(args.begin(), "velmora-server");
  // These pointers lead into the strings of args, so the name has to be inserted before they are
  // taken; a later insertion could move the strings. The strings also end with this call, so what
  // the tests read from d and s afterwards must not point into them.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // A closing null as in main's argv. It is not counted: the count passed on is args.size(), the
  // name and the arguments.
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(args.size()), argv.data(), d, s);
}

// One command line and the checks on what it sets. The checks are generic lambdas, and because
// they are called through this signature they see both settings as const; a case leaves the
// parameter it does not use unnamed.
struct parse_case {
  std::vector<std::string> args;
  std::function<void(const decode_settings&, const server_settings&)> check;
};

TEST(CommandLine, OptionsSetTheirFields) {
  // Numbers are read from the start of the text: "8abc" gives 8 and "+12" gives 12. When an option
  // is repeated the last one wins, so "-t 8 -t 2" leaves 2.
  const parse_case cases[] = {
      {{},
       [](auto& d, auto& s) {
         // Thread count and port are compared with untouched settings instead of fixed numbers, so
         // this case shows that an empty command line leaves them alone, whatever their defaults
         // are.
         decode_settings fresh;
         server_settings fresh_server;
         EXPECT_EQ(d.threads, fresh.threads);
         EXPECT_EQ(d.model, "models/quav-base.en.bin");
         EXPECT_EQ(s.port, fresh_server.port);
         EXPECT_EQ(s.host, "127.0.0.1");
       }},
      {{"--threads", "8"}, [](auto& d, auto&) { EXPECT_EQ(d.threads, 8); }},
      {{"-t", "8abc"}, [](auto& d, auto&) { EXPECT_EQ(d.threads, 8); }},
      {{"-t", "+12"}, [](auto& d, auto&) { EXPECT_EQ(d.threads, 12); }},
      {{"-t", "8", "-t", "2"}, [](auto& d, auto&) { EXPECT_EQ(d.threads, 2); }},
      {{"-p", "3", "-ot", "2000", "-on", "10", "-d", "500", "-mc", "0", "-ml", "40", "-bo", "5",
        "-bs", "4", "-ac", "512"},
       [](auto& d, auto&) {
         // The nine values differ from one another, so an option that wrote to another one's field
         // would show up here.
         EXPECT_EQ(d.processors, 3);
         EXPECT_EQ(d.offset_t, 2000);
         EXPECT_EQ(d.offset_n, 10);
         EXPECT_EQ(d.duration, 500);
         EXPECT_EQ(d.max_context, 0);
         EXPECT_EQ(d.max_len, 40);
         EXPECT_EQ(d.best_of, 5);
         EXPECT_EQ(d.beam_size, 4);
         EXPECT_EQ(d.audio_ctx, 512);
       }},
      {{"-wt", ".5", "-lpt", "-0.5", "--entropy-thold", "1e1"},
       [](auto& d, auto&) {
         // The fields are floats, so they are compared with a tolerance. The texts cover a missing
         // leading digit, a negative number, which must not be taken for the next option, and an
         // exponent: "1e1" is 10.
         EXPECT_FLOAT_EQ(d.word_thold, 0.5f);
         EXPECT_FLOAT_EQ(d.logprob_thold, -0.5f);
         EXPECT_FLOAT_EQ(d.entropy_thold, 10.0f);
       }},
      {{"-debug", "-tr", "-di", "-tdrz", "-sow", "-nf", "-ps", "-pc", "-pr", "-pp", "-nt", "-dl",
        "-fa", "-ng", "--convert", "--allow-fetch"},
       [](auto& d, auto& s) {
         // The switches take no value, so they can follow one another directly. A failure in this
         // loop names the whole command line through the trace, not the single flag.
         for (bool flag :
              {d.debug_mode, d.translate, d.diarize, d.tinydiarize, d.split_on_word, d.no_fallback,
               d.print_special, d.print_colors, d.print_realtime, d.print_progress, d.no_timestamps,
               d.detect_language, d.flash_attn, s.convert, s.allow_fetch}) {
           EXPECT_TRUE(flag);
         }
         // "-ng" works the other way round from its neighbours: it clears a field. The next case
         // gives the switch twice and still expects false, so it sets the value and does not
         // toggle it.
         EXPECT_FALSE(d.gpu_enabled);
       }},
      {{"--no-gpu", "--no-gpu"}, [](auto& d, auto&) { EXPECT_FALSE(d.gpu_enabled); }},
      {{"--port", "1"}, [](auto&, auto& s) { EXPECT_EQ(s.port, 1); }},
      {{"--port", "65535"}, [](auto&, auto& s) { EXPECT_EQ(s.port, 65535); }},
      // Other numbers keep their whole range.
      {{"-ot", "-99999", "-t", "99999"},
       [](auto& d, auto&) {
         // The range check on the port belongs to that option alone: 99999 is refused as a port
         // but is accepted here as a thread count, and an offset may be negative.
         EXPECT_EQ(d.offset_t, -99999);
         EXPECT_EQ(d.threads, 99999);
       }},
      {{"--prompt", "-h"}, [](auto& d, auto&) { EXPECT_EQ(d.prompt, "-h"); }},
      {{"-l", "de", "-m", "missing/model.bin", "-oved", "GPU", "-dtw", "large.v3", "-fp", ""},
       [](auto& d, auto&) {
         // An option takes the argument after it as its value without looking at its form, which
         // is why "--prompt -h" above stores "-h" and does not print the help.
         EXPECT_EQ(d.language, "de");
         EXPECT_EQ(d.model, "missing/model.bin");
         EXPECT_EQ(d.ov_e_device, "GPU");
         EXPECT_EQ(d.dtw, "large.v3");
         EXPECT_EQ(d.font_path, "");
       }},
      {{"--port", "9000", "--host", "0.0.0.0", "--public", "web", "--request-path", "/api",
        "--inference-path", "/asr"},
       [](auto&, auto& s) {
         EXPECT_EQ(s.port, 9000);
         EXPECT_EQ(s.host, "0.0.0.0");
         EXPECT_EQ(s.public_folder, "web");
         EXPECT_EQ(s.request_path, "/api");
         EXPECT_EQ(s.inference_path, "/asr");
       }},
      {{},
       [](auto&, auto& s) {
         // These defaults are written out as numbers, not read from fresh settings, so changing
         // one of them must be done here too. 14400 seconds is 4 times 3600.
         EXPECT_EQ(s.max_duration_s, 14400) << "four hours by default";
         EXPECT_EQ(s.max_upload_mb, 1024) << "a gibibyte by default";
         EXPECT_EQ(s.api_key_file, "");
         EXPECT_EQ(s.max_queue, 64);
         EXPECT_EQ(s.request_timeout_s, 120);
         EXPECT_EQ(s.drain_timeout_s, 30);
         EXPECT_EQ(s.live_sample_rate, 16000);
         EXPECT_EQ(s.max_uploads_mb, 2048) << "two uploads of the largest size";
         EXPECT_EQ(s.live_idle_timeout_s, 30);
       }},
      {{"--max-uploads-mb", "0", "--live-idle-timeout", "0"},
       [](auto&, auto& s) {
         // Zero is a valid value for both options and has to reach the field unchanged, not be
         // replaced by the default of 2048 or 30.
         EXPECT_EQ(s.max_uploads_mb, 0);
         EXPECT_EQ(s.live_idle_timeout_s, 0);
       }},
      {{"--max-uploads-mb", "64", "--live-idle-timeout", "86400"},
       [](auto&, auto& s) {
         // 86400 seconds, one day, is the highest idle timeout accepted; 86401 is among the
         // refused values below.
         EXPECT_EQ(s.max_uploads_mb, 64);
         EXPECT_EQ(s.live_idle_timeout_s, 86400);
       }},
      {{"--max-upload-mb", "0"}, [](auto&, auto& s) { EXPECT_EQ(s.max_upload_mb, 0); }},
      {{"--max-duration", "3600", "--max-upload-mb", "25"},
       [](auto&, auto& s) {
         EXPECT_EQ(s.max_duration_s, 3600);
         EXPECT_EQ(s.max_upload_mb, 25);
       }},
      {{"--max-duration", "0", "--max-upload-mb", "2147483647"},
       [](auto&, auto& s) {
         // 2147483647 is the largest 32-bit signed integer, so the upload limit has no upper bound
         // of its own below that.
         EXPECT_EQ(s.max_duration_s, 0);
         EXPECT_EQ(s.max_upload_mb, 2147483647);
       }},
      {{"--api-key-file", "/etc/velmora/key", "--max-queue", "0", "--request-timeout", "1"},
       [](auto&, auto& s) {
         // The lowest values for these two: a queue of 0 is allowed, while a request timeout
         // starts at 1 and 0 is refused below.
         EXPECT_EQ(s.api_key_file, "/etc/velmora/key");
         EXPECT_EQ(s.max_queue, 0);
         EXPECT_EQ(s.request_timeout_s, 1);
       }},
      {{"--max-queue", "1000", "--request-timeout", "86400"},
       [](auto&, auto& s) {
         // The highest values for the same two options; 1001 and 86401 are refused below.
         EXPECT_EQ(s.max_queue, 1000);
         EXPECT_EQ(s.request_timeout_s, 86400);
       }},
      // A stop that waits for nothing, and one that waits a day.
      {{"--drain-timeout", "0"}, [](auto&, auto& s) { EXPECT_EQ(s.drain_timeout_s, 0); }},
      {{"--drain-timeout", "86400"}, [](auto&, auto& s) { EXPECT_EQ(s.drain_timeout_s, 86400); }},
      {{"--max-live", "0"}, [](auto&, auto& s) { EXPECT_EQ(s.max_live, 0); }},
      {{"--max-live", "16"}, [](auto&, auto& s) { EXPECT_EQ(s.max_live, 16); }},
      {{"--arrival-order"}, [](auto&, auto& s) { EXPECT_TRUE(s.arrival_order); }},
      {{"--allowed-host", "a.lan", "--allowed-host", "b.lan"},
       [](auto&, auto& s) {
         // This option collects: each use adds a name and the order is kept, unlike "-t", where a
         // second use replaces the first.
         EXPECT_EQ(s.allowed_hosts, (std::vector<std::string>{"a.lan", "b.lan"}));
       }},
      // The rate that Vosk's server listens at unless told, and the highest one.
      {{"--live-sample-rate", "8000"}, [](auto&, auto& s) { EXPECT_EQ(s.live_sample_rate, 8000); }},
      {{"--live-sample-rate", "48000"},
       [](auto&, auto& s) { EXPECT_EQ(s.live_sample_rate, 48000); }},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    decode_settings d;
    server_settings s;
    // Not an ASSERT, so the field checks still run when the parser reports a failure, and their
    // results help to tell how far it got.
    EXPECT_TRUE(parse(c.args, d, s));
    c.check(d, s);
  }
}

// A refused value makes the parser return false after writing one error line. It must not end the
// process, as the help does, or the remaining cases would never run.
TEST(CommandLine, BadValuesAreRefused) {
  struct bad_case {
    std::vector<std::string> args;
    // Everything expected on stderr, with the line's end. The option is quoted as it was typed,
    // "-t" and not "--threads".
    std::string message;
  };
  // Besides text that is no number, this covers values too large for their type: 99999999999 does
  // not fit a 32-bit integer, and 1e40 is beyond the largest float, about 3.4e38. In "-nt --model"
  // the switch is accepted first and the error names the option that lacks its value.
  const bad_case cases[] = {
      {{"-t"}, "error: missing value for option '-t'\n"},
      {{"-nt", "--model"}, "error: missing value for option '--model'\n"},
      {{"-t", "many"}, "error: invalid value 'many' for option '-t'\n"},
      {{"--port", "99999999999"}, "error: invalid value '99999999999' for option '--port'\n"},
      // A port is 16 bits: the socket layer would wrap 99999 to 34463 and listen there.
      {{"--port", "99999"}, "error: invalid value '99999' for option '--port'\n"},
      {{"--port", "65536"}, "error: invalid value '65536' for option '--port'\n"},
      {{"--port", "0"}, "error: invalid value '0' for option '--port'\n"},
      {{"--port", "-8080"}, "error: invalid value '-8080' for option '--port'\n"},
      {{"-wt", "x"}, "error: invalid value 'x' for option '-wt'\n"},
      {{"-et", "1e40"}, "error: invalid value '1e40' for option '-et'\n"},
      {{"--max-duration", "-1"}, "error: invalid value '-1' for option '--max-duration'\n"},
      {{"--max-upload-mb", "-5"}, "error: invalid value '-5' for option '--max-upload-mb'\n"},
      {{"--max-upload-mb", "lots"}, "error: invalid value 'lots' for option '--max-upload-mb'\n"},
      {{"--max-duration"}, "error: missing value for option '--max-duration'\n"},
      // Outside their ranges: every waiting request holds a thread, and a request needs time.
      {{"--max-queue", "-1"}, "error: invalid value '-1' for option '--max-queue'\n"},
      {{"--max-queue", "1001"}, "error: invalid value '1001' for option '--max-queue'\n"},
      {{"--request-timeout", "0"}, "error: invalid value '0' for option '--request-timeout'\n"},
      {{"--request-timeout", "86401"},
       "error: invalid value '86401' for option '--request-timeout'\n"},
      {{"--api-key-file"}, "error: missing value for option '--api-key-file'\n"},
      {{"--drain-timeout", "-1"}, "error: invalid value '-1' for option '--drain-timeout'\n"},
      {{"--drain-timeout", "86401"}, "error: invalid value '86401' for option '--drain-timeout'\n"},
      {{"--drain-timeout", "soon"}, "error: invalid value 'soon' for option '--drain-timeout'\n"},
      {{"--drain-timeout"}, "error: missing value for option '--drain-timeout'\n"},
      {{"--max-live", "-1"}, "error: invalid value '-1' for option '--max-live'\n"},
      {{"--max-live", "1001"}, "error: invalid value '1001' for option '--max-live'\n"},
      // Outside the rates that the live resampler takes.
      {{"--live-sample-rate", "7999"},
       "error: invalid value '7999' for option '--live-sample-rate'\n"},
      {{"--live-sample-rate", "96000"},
       "error: invalid value '96000' for option '--live-sample-rate'\n"},
      {{"--max-uploads-mb", "-1"}, "error: invalid value '-1' for option '--max-uploads-mb'\n"},
      {{"--live-idle-timeout", "-1"},
       "error: invalid value '-1' for option '--live-idle-timeout'\n"},
      {{"--live-idle-timeout", "86401"},
       "error: invalid value '86401' for option '--live-idle-timeout'\n"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    decode_settings d;
    server_settings s;
    // Capturing starts right before the call and is ended by the comparison below. GoogleTest
    // allows one stderr capture at a time, so the two must stay paired on every pass of the loop.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parse(c.args, d, s));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

TEST(CommandLine, HelpAndUnknownArgumentsEndWithStatusZero) {
  // "--threads=8" counts as an unknown argument, because a value has to be an argument of its own.
  // Unknown arguments print the usage and end with the same status as a request for help.
  for (const char* arg : {"-h", "--help", "--threads=8", "-x"}) {
    decode_settings d;
    server_settings s;
    // The parser ends the process itself in these cases, so GoogleTest runs the call in a child
    // process and checks that one's exit status. The last argument is an expression to be found in
    // what the child wrote to stderr.
    EXPECT_EXIT(parse({arg}, d, s), testing::ExitedWithCode(0), "usage: velmora-server");
  }
}

// Returns the usage text as it reads after the given options were parsed. The parser's result is
// not checked, so callers should pass valid options; one that ends the process would end the test
// program too.
std::string usage_of(std::vector<std::string> args) {
  decode_settings d;
  server_settings s;
  parse(args, d, s);
  // parse worked on its own copy of the list, so the program's name has to be added again for
  // print_usage, which shows it in the first line.
  args.insert(args.begin(), "velmora-server");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // Capturing begins after parsing, so the returned text holds what print_usage writes and nothing
  // from the parser.
  testing::internal::CaptureStderr();
  print_usage(static_cast<int>(argv.size()), argv.data(), d, s);
  return testing::internal::GetCapturedStderr();
}

TEST(CommandLine, UsageShowsCurrentValues) {
  decode_settings defaults;
  const std::string usage = usage_of({});
  EXPECT_EQ(usage.rfind("\nusage: velmora-server [options] \n\noptions:\n", 0), 0u);
  // The value column is seven characters wide. The default thread count is not fixed here, so the
  // expected cell is built: the number, seven spaces, cut to seven characters, which turns 8 into
  // "8" and six spaces.
  EXPECT_NE(usage.find("  -t N,      --threads N         [" +
                       (std::to_string(defaults.threads) + "       ").substr(0, 7) +
                       "] number of threads to use during computation\n"),
            std::string::npos);
  // These rows are looked for anywhere in the text, so their order is not checked. They show how
  // values are formatted: thresholds with two decimals, switches as words, and a value longer than
  // seven characters, such as the model path, printed in full.
  for (const char* row : {
           "  -wt N,     --word-thold N      [0.01   ] word timestamp probability threshold\n",
           "  -et N,     --entropy-thold N   [2.40   ] entropy threshold for decoder fail\n",
           "  -lpt N,    --logprob-thold N   [-1.00  ] log probability threshold for decoder "
           "fail\n",
           "  -l LANG,   --language LANG     [en     ] spoken language ('auto' for auto-detect)\n",
           // A hub name is told from a path by its prefix.
           "  -m FNAME,  --model FNAME       [models/quav-base.en.bin] model path, or "
           "hf:org/name[@revision] fetched from the Hugging Face hub\n",
           "  -oved D,   --ov-e-device DNAME [CPU    ] the OpenVINO device used for encode "
           "inference\n",
           "  --port PORT,                   [8080   ] Port number for the server\n",
           "  -tr,       --translate         [false  ] translate from source language to english\n",
       }) {
    EXPECT_NE(usage.find(row), std::string::npos) << row;
  }
  // The limits and the operations options come after the conversion switch, the last of the
  // rows before them.
  const std::string last_rows =
      "  --convert,                     [false  ] Convert audio to WAV, requires ffmpeg on the "
      "server\n"
      "  --max-duration SECONDS,        [14400  ] Longest audio accepted in seconds (0 - no "
      "limit)\n"
      "  --max-upload-mb N,             [1024   ] Largest request body in MB (0 - no limit)\n"
      "  --api-key-file FILE,           [       ] File whose first line is the key requests "
      "must send\n"
      "  --max-queue N,                 [64     ] Requests that may wait for the engine; more "
      "get 503\n"
      "  --request-timeout N,           [120    ] Seconds a client may take to send one "
      "request\n"
      "  --drain-timeout SECONDS,       [30     ] Seconds a stop waits for requests in "
      "flight\n"
      // By default as many live sessions as engine threads.
      "  --max-live N,                  [" +
      (std::to_string(defaults.threads) + "       ").substr(0, 7) +
      "] Live transcription sessions at once; more get 503\n"
      "  --arrival-order,               [false  ] Serve waiting requests as they came, not "
      "shortest first\n"
      "  --allowed-host NAME,           [       ] A host name of this server that /load "
      "accepts; repeatable\n"
      "  --live-sample-rate HZ,         [16000  ] Rate of live audio sent without a config or "
      "WAV header\n"
      "  --allow-fetch,                 [false  ] /load may download an hf: name; else only what "
      "the cache holds\n"
      "  --max-uploads-mb N,            [2048   ] Request bodies held at once in MB; more get "
      "503\n"
      "  --live-idle-timeout SECONDS,   [30     ] Seconds a live session may send no audio "
      "(0 - no limit)\n";
  // Stops the test if the text is too short. The subtraction in the next check is unsigned and
  // would wrap to a huge position, and substr would then throw.
  ASSERT_GE(usage.size(), last_rows.size());
  // Compares the end of the text, so the order of these rows is fixed and nothing may follow them.
  // A new row at the end has to be added to the expected text as well.
  EXPECT_EQ(usage.substr(usage.size() - last_rows.size()), last_rows);
  // Options without a row of their own.
  EXPECT_EQ(usage.find("font-path"), std::string::npos);
  EXPECT_EQ(usage.find("no-gpu"), std::string::npos);
  EXPECT_EQ(usage.find("flash-attn"), std::string::npos);
  // Pins the total number of lines, four of which belong to the heading checked above. A row
  // added, removed or split anywhere changes the count, even if no other check here mentions it.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 54);
}

TEST(CommandLine, UsageAfterEarlierOptions) {
  // The values in brackets are those set by the options before, not the defaults. "localhost" has
  // nine characters, more than the column's seven, so it is printed whole and without padding.
  const std::string usage = usage_of({"-t", "8", "--convert", "--host", "localhost"});
  EXPECT_NE(usage.find("--threads N         [8      ]"), std::string::npos);
  EXPECT_NE(usage.find("[true   ] Convert audio"), std::string::npos);
  EXPECT_NE(usage.find("[localhost] Hostname"), std::string::npos);
  // Each call starts from new settings, so the values given in the call above have no effect on
  // this text.
  const std::string limits = usage_of({"--max-duration", "90", "--max-upload-mb", "12"});
  EXPECT_NE(limits.find("  --max-duration SECONDS,        [90     ] Longest"), std::string::npos);
  EXPECT_NE(limits.find("  --max-upload-mb N,             [12     ] Largest"), std::string::npos);
  // Four operations options at once, each with a different value, so a row that printed another
  // option's field would not match. Text is padded like numbers: "k.txt" gets two spaces to fill
  // seven.
  const std::string ours = usage_of({"--api-key-file", "k.txt", "--max-queue", "8",
                                     "--request-timeout", "30", "--drain-timeout", "5"});
  EXPECT_NE(ours.find("--api-key-file FILE,           [k.txt  ] File"), std::string::npos);
  EXPECT_NE(ours.find("--max-queue N,                 [8      ] Requests"), std::string::npos);
  EXPECT_NE(ours.find("--request-timeout N,           [30     ] Seconds"), std::string::npos);
  EXPECT_NE(ours.find("--drain-timeout SECONDS,       [5      ] Seconds a stop"),
            std::string::npos);
}

}  // namespace
