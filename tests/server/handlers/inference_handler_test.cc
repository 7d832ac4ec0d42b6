// The inference handler against the scripted engine: the run record it fills from the settings
// (most of which this recogniser ignores, so real speech cannot show them), its console lines,
// the run failure that the real engine does not produce on demand, and a client that leaves
// before or during its run.
#include "server/handlers/inference_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "console/segment_printer.h"
#include "server/service/engine_turns.h"
#include "tests/support/output_capture.h"
#include "tests/support/scripted_engine.h"
#include "tests/support/temp_files.h"
#include "tests/support/wav_images.h"

namespace {

using field_list = std::vector<std::pair<std::string, std::string>>;

// What one pass through the handler leaves behind. The service state dies inside handle, so
// whatever a test checks afterwards has to be copied in here.
struct handled {
  http_answer response;
  std::string out;
  std::string err;
  decode_settings after;  // the settings the next request starts from, once the handler returned
};

// One second of silence: 16000 samples.
std::string one_second_wav() { return wav_image(std::vector<int16_t>(16000, 0), 1, 16000); }

// Puts the audio first and then the fields in the order given, as parts without a file name or
// content type. With with_file false the request has no audio, which the handler answers with an
// error and no run.
http_request form(const field_list& fields, bool with_file = true) {
  http_request request;
  if (with_file) request.parts.push_back({"file", one_second_wav(), "one.wav", "audio/wav"});
  for (const auto& [name, value] : fields) request.parts.push_back({name, value, "", ""});
  return request;
}

// A state as start-up leaves it, with the scripted engine loaded.
void prepare(service_state& state, const decode_settings& command_line) {
  // These defaults are what a request starts from and what it has to leave behind; expect_reset
  // compares against the same command line.
  state.inference.defaults = command_line;
  state.engine.context = scripted_context();
  state.inference.program_name = "velmora-test";
}

// Runs one request on a state of its own, so no settings leak between calls. The captures are
// nested to keep the two streams apart. A test that needs a second request on the same state, or a
// second thread, has to build the state itself.
handled handle(const http_request& request, const decode_settings& command_line) {
  handled result;
  service_state state;
  prepare(state, command_line);
  result.err = captured_output(stderr, [&] {
    result.out = captured_output(
        stdout, [&] { handle_inference(request, result.response, state.inference, state.engine); });
  });
  // Read after the handler has returned, so it shows the settings after their reset, not those of
  // the request.
  result.after = state.inference.defaults;
  // The lock was given back.
  EXPECT_TRUE(state.engine.engine_lock.try_lock());
  // The check above took the lock itself, so it is released before the state goes out of scope.
  state.engine.engine_lock.unlock();
  return result;
}

// Compares the settings that requests in these tests override and that would show up in a later
// request if they stayed. It is a chosen list: temperature, for one, is not compared, so a setting
// that matters to a new test has to be added here.
void expect_reset(const decode_settings& after, const decode_settings& command_line) {
  EXPECT_EQ(after.response_format, command_line.response_format);
  EXPECT_EQ(after.language, command_line.language);
  EXPECT_EQ(after.translate, command_line.translate);
  EXPECT_EQ(after.beam_size, command_line.beam_size);
  EXPECT_EQ(after.prompt, command_line.prompt);
  EXPECT_EQ(after.no_timestamps, command_line.no_timestamps);
  EXPECT_EQ(after.detect_language, command_line.detect_language);
}

}  // namespace

// A request without fields: each value below comes from the command line, the handler or the
// engine's own defaults. The cases of the next test change them one group at a time.
TEST(InferenceHandler, DefaultRunRecord) {
  script_engine_run({});
  decode_settings command_line;
  // Two different counts, so that the checks can tell them apart: 3 and 2 appear singly in the run
  // record, and their product 6 in the system_info line.
  command_line.threads = 3;
  command_line.processors = 2;
  // The run record points at the request's client: it must outlive the checks below.
  const http_request request = form({});
  const handled h = handle(request, command_line);
  const recorded_run& run = last_recorded_run();
  // Stops here if the engine was not run exactly once, since the parameters below would then mean
  // nothing.
  ASSERT_EQ(run.calls, 1);
  const velmora_full_params& p = run.params;
  // The record keeps two strategies: the one whose defaults were asked for, and the one the run
  // was finally given. They differ once beam search is chosen.
  EXPECT_EQ(run.default_strategy, VELMORA_SAMPLING_GREEDY);
  EXPECT_EQ(p.sampling_strategy, VELMORA_SAMPLING_GREEDY);
  EXPECT_EQ(p.thread_count, 3);
  // Without a max_context field the engine's own default stays in place; an explicit 0 does
  // replace it, as a case below shows.
  EXPECT_EQ(p.max_text_context, kScriptedDefaultTextContext);
  EXPECT_EQ(p.audio_offset_ms, 0);
  EXPECT_EQ(p.audio_duration_ms, 0);
  EXPECT_FALSE(p.translate_to_english);
  EXPECT_FALSE(p.suppress_timestamps);
  EXPECT_FALSE(p.print_special_tokens);
  EXPECT_FALSE(p.engine_print_progress);
  EXPECT_FALSE(p.engine_print_realtime);
  EXPECT_TRUE(p.engine_print_timestamps);
  EXPECT_FALSE(p.token_timestamps);
  EXPECT_EQ(p.word_threshold, 0.01f);
  // The length used when the request gives no max_len; a max_len of 30 arrives as 30.
  EXPECT_EQ(p.max_segment_length, 60);
  EXPECT_FALSE(p.split_segments_on_word);
  EXPECT_FALSE(p.engine_debug_mode);
  EXPECT_EQ(p.audio_context, 0);
  EXPECT_FALSE(p.speaker_turn_detection);
  EXPECT_EQ(run.initial_prompt, "");
  EXPECT_EQ(run.language_code, "en");
  EXPECT_FALSE(p.language_detection);
  EXPECT_EQ(p.initial_temperature, 0.0f);
  EXPECT_EQ(p.temperature_increment, 0.2f);
  EXPECT_EQ(p.entropy_threshold, 2.4f);
  EXPECT_EQ(p.logprob_threshold, -1.0f);
  EXPECT_EQ(p.greedy_best_of, 2);
  // No beam size was given, and -1 goes with the greedy strategy, as does 1; a size of 4 selects
  // beam search.
  EXPECT_EQ(p.beam_width, -1);
  // Neither console callback is installed unless the command line asks for console printing.
  EXPECT_EQ(p.new_segment_callback, nullptr);
  EXPECT_EQ(p.progress_callback, nullptr);
  ASSERT_NE(p.encoder_begin_callback, nullptr);
  // The test plays the engine here and passes null for the first two arguments, so the callback
  // has to answer from its user data alone. True lets the encoder start.
  EXPECT_TRUE(p.encoder_begin_callback(nullptr, nullptr, p.encoder_begin_callback_user_data));
  ASSERT_NE(p.abort_callback, nullptr);
  // False lets the run go on while the client is still there. The request is const, but its client
  // is reached through a pointer, so the flag can still be set below.
  EXPECT_FALSE(p.abort_callback(p.abort_callback_user_data));
  request.client->gone = true;  // the abort callback asks the request's client
  EXPECT_TRUE(p.abort_callback(p.abort_callback_user_data));
  EXPECT_EQ(run.n_samples, 16000);
  // The processor count is passed beside the parameters, not in them, so the record holds it
  // separately.
  EXPECT_EQ(run.n_processors, 2);
  EXPECT_EQ(h.response.body, R"({"text":""})");

  // The order of these lines matters: the first two appear before the request has its turn at the
  // engine, the third after it. A request abandoned while waiting prints just the first two.
  EXPECT_EQ(h.out,
            "Received request: one.wav\nSuccessfully loaded one.wav\n"
            "Running velmora inference on one.wav\n");
  // 3 threads on each of 2 processors make 6; the processing line below shows the two numbers
  // separately.
  EXPECT_NE(h.err.find("\nsystem_info: n_threads = 6 / "), std::string::npos) << h.err;
  EXPECT_NE(h.err.find(" | scripted engine\n\n"), std::string::npos) << h.err;
  EXPECT_NE(h.err.find("operator (): processing 'one.wav' (16000 samples, 1.0 sec), 3 threads, 2 "
                       "processors, lang = en, task = transcribe, timestamps = 1 ...\n\n"),
            std::string::npos)
      << h.err;
}

// Each case sends a few fields, optionally alters the command line, and checks the parameters that
// should follow. Every case also checks that the request's settings are gone afterwards.
TEST(InferenceHandler, RunRecordFollowsTheRequestAndTheCommandLine) {
  using check = std::function<void(const recorded_run&)>;
  const struct {
    const char* name;
    field_list fields;
    // Null where the case keeps the default command line; the loop tests it before calling, since
    // calling an empty std::function throws.
    std::function<void(decode_settings&)> command_line;
    bool multilingual;
    check expect;
  } cases[] = {
      {"beam search keeps greedy defaults",
       {{"beam_size", "4"}, {"best_of", "3"}},
       nullptr,
       false,
       [](const recorded_run& r) {
         // The defaults are still fetched for greedy although the run uses beam search, and
         // best_of is passed on as well: choosing beam search does not drop it.
         EXPECT_EQ(r.default_strategy, VELMORA_SAMPLING_GREEDY);
         EXPECT_EQ(r.params.sampling_strategy, VELMORA_SAMPLING_BEAM_SEARCH);
         EXPECT_EQ(r.params.beam_width, 4);
         EXPECT_EQ(r.params.greedy_best_of, 3);
       }},
      {"beam size 1 is greedy",
       {{"beam_size", "1"}},
       nullptr,
       false,
       [](const recorded_run& r) {
         EXPECT_EQ(r.params.sampling_strategy, VELMORA_SAMPLING_GREEDY);
         EXPECT_EQ(r.params.beam_width, 1);
       }},
      {"zero text context and a segment length",
       {{"max_context", "0"}, {"max_len", "30"}},
       nullptr,
       false,
       [](const recorded_run& r) {
         // Zero is a real value here and not a sign for "unset", so it reaches the engine instead
         // of giving way to the default.
         EXPECT_EQ(r.params.max_text_context, 0);
         EXPECT_EQ(r.params.max_segment_length, 30);
       }},
      {"token times only for verbose_json",
       {{"response_format", "verbose_json"}},
       nullptr,
       false,
       [](const recorded_run& r) { EXPECT_TRUE(r.params.token_timestamps); }},
      {"no timestamps",
       {{"response_format", "verbose_json"}, {"no_timestamps", "1"}},
       nullptr,
       false,
       [](const recorded_run& r) {
         // no_timestamps wins over verbose_json, which alone would have turned token times on. It
         // also switches off the engine's printing of timestamps.
         EXPECT_FALSE(r.params.token_timestamps);
         EXPECT_TRUE(r.params.suppress_timestamps);
         EXPECT_FALSE(r.params.engine_print_timestamps);
       }},
      {"detection asks for auto",
       {{"detect_language", "true"}},
       nullptr,
       false,
       [](const recorded_run& r) {
         // The model of this case is English-only, yet the language is auto and not en: the
         // fallback to English must not override a request for detection.
         EXPECT_EQ(r.language_code, "auto");
         EXPECT_TRUE(r.params.language_detection);
       }},
      {"numbers and texts pass through",
       {{"offset_t", "100"},
        {"duration", "200"},
        {"prompt", "zebra"},
        {"temperature", "0.4"},
        {"temperature_inc", "0.1"},
        {"entropy_thold", "1.5"},
        {"logprob_thold", "-0.5"},
        {"word_thold", "0.3"},
        {"audio_ctx", "12.7"},
        {"split_on_word", "y"},
        {"debug_mode", "yes"},
        {"tinydiarize", "1"}},
       nullptr,
       false,
       [](const recorded_run& r) {
         EXPECT_EQ(r.params.audio_offset_ms, 100);
         EXPECT_EQ(r.params.audio_duration_ms, 200);
         EXPECT_EQ(r.initial_prompt, "zebra");
         EXPECT_EQ(r.params.initial_temperature, 0.4f);
         EXPECT_EQ(r.params.temperature_increment, 0.1f);
         EXPECT_EQ(r.params.entropy_threshold, 1.5f);
         EXPECT_EQ(r.params.logprob_threshold, -0.5f);
         EXPECT_EQ(r.params.word_threshold, 0.3f);
         // The fraction is cut off, not rounded: 12.7 gives 12, where rounding would give 13.
         EXPECT_EQ(r.params.audio_context, 12);
         // These three switches are spelled y, yes and 1 in the fields, and each counts as true.
         EXPECT_TRUE(r.params.split_segments_on_word);
         EXPECT_TRUE(r.params.engine_debug_mode);
         EXPECT_TRUE(r.params.speaker_turn_detection);
       }},
      {"an English-only model ignores language and translation",
       {{"language", "de"}, {"translate", "true"}},
       nullptr,
       false,
       [](const recorded_run& r) {
         EXPECT_EQ(r.language_code, "en");
         EXPECT_FALSE(r.params.translate_to_english);
       }},
      {"a multilingual model keeps them",
       {{"language", "de"}, {"translate", "true"}},
       nullptr,
       true,
       [](const recorded_run& r) {
         // The same fields as in the case before; only the model differs, so the model alone
         // decides whether language and translation are kept.
         EXPECT_EQ(r.language_code, "de");
         EXPECT_TRUE(r.params.translate_to_english);
       }},
      {"console callbacks come from the command line",
       {{"print_realtime", "false"}},
       [](decode_settings& s) {
         s.print_realtime = true;
         s.print_progress = true;
         s.print_special = true;
       },
       false,
       [](const recorded_run& r) {
         // The request says print_realtime is false, yet the segment callback is installed: a
         // client cannot switch off the operator's console output.
         EXPECT_EQ(r.params.new_segment_callback, &on_new_segment);
         EXPECT_EQ(r.params.progress_callback, &print_progress);
         EXPECT_NE(r.params.new_segment_callback_user_data, nullptr);
         // Both callbacks share one user data object. Its address is compared but not followed,
         // because the handler has already returned.
         EXPECT_EQ(r.params.progress_callback_user_data, r.params.new_segment_callback_user_data);
         EXPECT_TRUE(r.params.print_special_tokens);
         EXPECT_TRUE(r.params.engine_print_progress);
         EXPECT_FALSE(r.params.engine_print_realtime);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripting the engine also clears the run record, so the count of 1 below belongs to this
    // case alone. The 0 is the run's result; the failure test passes 1 there.
    script_engine_run({}, 0, c.multilingual);
    decode_settings command_line;
    if (c.command_line) c.command_line(command_line);
    // The request is a temporary that is gone after this statement. A check in the table therefore
    // must not call the abort callback, which asks the request's client; DefaultRunRecord keeps a
    // named request for that.
    const handled h = handle(form(c.fields), command_line);
    ASSERT_EQ(last_recorded_run().calls, 1);
    c.expect(last_recorded_run());
    expect_reset(h.after, command_line);
  }
}

// Three ways to fail: in the engine, for want of a file, and on a number that cannot be read.
// After each, the settings and the engine lock must be as they were before.
TEST(InferenceHandler, FailuresAnswerJsonAndResetTheSettings) {
  decode_settings command_line;
  // Both differ from the built-in defaults, so that a reset to the command line can be told from a
  // reset to a fresh decode_settings.
  command_line.no_timestamps = true;
  command_line.tinydiarize = true;

  script_engine_run({}, 1);
  const handled failed =
      handle(form({{"response_format", "srt"}, {"translate", "1"}}), command_line);
  // The request asked for srt, but an error is answered as JSON whatever the format.
  EXPECT_EQ(failed.response.body, R"({"error":"failed to process audio"})");
  EXPECT_EQ(failed.response.content_type, "application/json");
  EXPECT_NE(failed.err.find("velmora-test: failed to process audio\n"), std::string::npos);
  // The task stays transcribe although translate was sent, as for any English-only model. The tdrz
  // mark appears because the command line turned it on; the default line has none.
  EXPECT_NE(failed.err.find(", lang = en, task = transcribe, tdrz = 1, timestamps = 0 ...\n"),
            std::string::npos)
      << failed.err;
  expect_reset(failed.after, command_line);

  script_engine_run({});
  const handled no_file = handle(form({{"response_format", "srt"}}, false), command_line);
  EXPECT_EQ(no_file.response.body, R"({"error":"no 'file' field in the request"})");
  // The whole of stderr is this one line and stdout is empty: the request is turned away before it
  // is announced as received and before the engine is touched.
  EXPECT_EQ(no_file.err, "error: no 'file' field in the request\n");
  EXPECT_EQ(no_file.out, "");
  EXPECT_EQ(last_recorded_run().calls, 0);

  http_request bad_number;
  bad_number.parts.push_back({"file", one_second_wav(), "", ""});
  bad_number.parts.push_back({"response_format", "vtt", "", ""});
  bad_number.parts.push_back({"temperature", "hot", "", ""});
  http_answer response;
  // Built here and not in handle, because the same state has to serve the next request after the
  // exception.
  service_state state;
  state.inference.defaults = command_line;
  state.engine.context = scripted_context();
  // The bad number leaves the handler as an exception, so the reset and the unlock have to happen
  // while the stack unwinds and not just on a normal return.
  EXPECT_THROW(handle_inference(bad_number, response, state.inference, state.engine),
               std::invalid_argument);
  expect_reset(state.inference.defaults, command_line);
  EXPECT_TRUE(state.engine.engine_lock.try_lock());
  state.engine.engine_lock.unlock();

  // The next request, without fields, runs on the command line's settings, not on those of the
  // requests before it.
  script_engine_run({});
  http_request bare = form({});
  http_answer next;
  captured_output(stderr, [&] {
    captured_output(stdout, [&] { handle_inference(bare, next, state.inference, state.engine); });
  });
  ASSERT_EQ(last_recorded_run().calls, 1);
  // Both are false in DefaultRunRecord, so true here can only come from the command line.
  EXPECT_TRUE(last_recorded_run().params.suppress_timestamps);
  EXPECT_TRUE(last_recorded_run().params.speaker_turn_detection);
  EXPECT_FALSE(last_recorded_run().params.translate_to_english);
  // Would not be JSON if the vtt of the failed request had stayed behind.
  EXPECT_EQ(next.content_type, "application/json");
}

TEST(InferenceHandler, AClientThatLeftBeforeTheEngineWasFreeRunsNothing) {
  const struct {
    const char* name;
    field_list fields;
    bool while_waiting;  // gone while another request held the engine, not before it came
  } cases[] = {
      {"gone before it came", {}, false},
      {"gone while it waited", {{"response_format", "srt"}}, true},
      {"a stream, gone while it waited", {{"stream", "true"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_engine_run({});
    decode_settings command_line;
    command_line.prompt = "from the command line";
    service_state state;
    state.inference.defaults = command_line;
    state.engine.context = scripted_context();
    http_request request = form(c.fields);
    // Added to every case so that the request differs from the command line: a prompt that stayed
    // behind would show in the check of the defaults below.
    request.parts.push_back({"prompt", "zebra", "", ""});
    http_answer response;
    std::string out;
    const std::string err = captured_output(stderr, [&] {
      out = captured_output(stdout, [&] {
        if (!c.while_waiting) {
          request.client->gone = true;
          handle_inference(request, response, state.inference, state.engine);
          return;
        }
        // Another request has the engine; this one waits for its turn, and its client leaves.
        ASSERT_TRUE(wait_for_turn(state.engine.turns, 1, false, nullptr));
        // Runs on a second thread because the handler blocks until this one ends its turn.
        std::thread waiting(
            [&] { handle_inference(request, response, state.inference, state.engine); });
        for (;;) {
          {
            // The other thread changes the queue, so it is read under its lock. The inner block
            // releases the lock before the sleep; otherwise the handler could hardly get in to
            // queue itself.
            std::lock_guard<std::mutex> hold(state.engine.turns.lock);
            if (!state.engine.turns.waiting.empty()) break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Set before the turn ends. The other way round, the handler could get the engine while
        // its client still seemed present, and start a run.
        request.client->gone = true;
        end_turn(state.engine.turns);
        waiting.join();
      });
    });
    EXPECT_EQ(last_recorded_run().calls, 0);
    // A request that waits has been received and its audio read; it never ran.
    EXPECT_EQ(out,
              c.while_waiting ? "Received request: one.wav\nSuccessfully loaded one.wav\n" : "");
    // No system_info or processing line either: those belong to a request that runs.
    EXPECT_EQ(err, "");
    // The answer is left as it was constructed, with no error filled in, since nobody is there to
    // read it.
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "");
    EXPECT_FALSE(response.stream);
    EXPECT_EQ(state.inference.defaults.prompt, "from the command line");
    EXPECT_TRUE(state.engine.engine_lock.try_lock());
    state.engine.engine_lock.unlock();
  }
}

// The client leaves in the middle of a run, so it is the abort callback that has to notice, not
// the check before the run.
TEST(InferenceHandler, AClientThatLeavesDuringTheRunAbortsIt) {
  scripted_run run;
  run.until_aborted = true;  // runs for 10 s unless the abort callback stops it
  script_engine_run(run);
  const decode_settings command_line;
  service_state state;
  prepare(state, command_line);
  const http_request request = form({{"response_format", "verbose_json"}});
  http_answer response;
  double seconds = 0;
  const std::string err = captured_output(stderr, [&] {
    captured_output(stdout, [&] {
      const auto start = std::chrono::steady_clock::now();
      std::thread handler(
          [&] { handle_inference(request, response, state.inference, state.engine); });
      // The handler holds the engine once it has looked at its client; it leaves after that.
      while (state.engine.engine_lock.try_lock()) {
        // Given back at once: the handler cannot take the engine while this thread holds it. The
        // loop ends when the lock is found taken.
        state.engine.engine_lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Time for the handler to get from taking the lock into the run itself.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      request.client->gone = true;
      handler.join();
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
  });
  EXPECT_EQ(last_recorded_run().calls, 1);
  EXPECT_TRUE(last_recorded_run().aborted);
  // Half of the 10 s that the script would run unaborted, which leaves room for a slow machine.
  EXPECT_LT(seconds, 5.0) << "the run went on without its client";
  EXPECT_NE(err.find("operator (): the client has gone; transcription stopped\n"),
            std::string::npos)
      << err;
  // An aborted run is not reported as an engine failure, neither on the console nor in the answer,
  // which stays empty.
  EXPECT_EQ(err.find("failed to process audio"), std::string::npos) << err;
  EXPECT_EQ(response.body, "");
  EXPECT_FALSE(response.stream);
  expect_reset(state.inference.defaults, command_line);
  EXPECT_TRUE(state.engine.engine_lock.try_lock());
  state.engine.engine_lock.unlock();
}

namespace {

TEST(InferenceHandler, UploadBytesReachTheConsoleEscapedAndAConversionWithoutAudioSaysSo) {
  // A WAV header whose bytes up to its first zero byte, the RIFF size, hold a terminal reset
  // ("ESC c"): 0x00631b24 bytes follow. The reader's message quotes them, escaped.
  const std::string hostile =
      wav_image(std::vector<int16_t>((0x631b24 - 36) / 2, 0), 1, 8000);  // not 16 kHz
  // The RIFF size is 36 header bytes plus the data: 3247488 samples of 2 bytes give 6494976, and
  // 36 more make 6495012, or 0x00631b24. Stored lowest byte first that is 24 1b 63 00: a dollar
  // sign, ESC, c and zero. The literal is split because c is a hex digit and would join the \x1b
  // escape, and the length 8 is given because the text would otherwise end at the zero.
  ASSERT_EQ(hostile.substr(0, 8), std::string("RIFF$\x1b"
                                              "c\0",
                                              8));
  http_request upload;
  upload.parts.push_back({"file", hostile, "hostile.wav", "audio/wav"});
  const handled refused = handle(upload, decode_settings{});
  // The client gets a general message; the bytes quoted from its file go to the console alone.
  EXPECT_EQ(refused.response.body, R"({"error":"failed to read WAV file"})");
  // The doubled backslash means that the console shows the four characters \x1b as text. The
  // quoted name ends at the zero byte, after the c.
  EXPECT_NE(refused.err.find("read_wav: WAV file 'RIFF$\\x1bc' must be 16 kHz\n"),
            std::string::npos)
      << refused.err;
  // No raw ESC byte may reach either stream, where a terminal would act on it.
  EXPECT_EQ(refused.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(refused.out.find('\x1b'), std::string::npos);

  // An ffmpeg that ends without an error and writes nothing.
  const std::string bin = make_temp_dir("velmora-ffmpeg-");
  write_file(bin + "/ffmpeg", "#!/bin/sh\nexit 0\n");
  // A PATH search passes over a file that is not executable.
  chmod((bin + "/ffmpeg").c_str(), 0700);
  const std::string saved_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  // Placed in front, so the script is found before an installed ffmpeg, while the rest of the path
  // still works.
  setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
  handled converted;
  {
    service_state state;
    prepare(state, decode_settings{});
    // Sends the upload through ffmpeg. handle has no way to set this, hence the state built here.
    state.inference.upload.convert = true;
    converted.err = captured_output(stderr, [&] {
      converted.out = captured_output(stdout, [&] {
        handle_inference(form({}), converted.response, state.inference, state.engine);
      });
    });
  }
  // The environment belongs to the whole process, so PATH is put back before the folder goes and
  // before other tests run.
  setenv("PATH", saved_path.c_str(), 1);
  remove_tree(bin);
  // An exit status of 0 is not enough: a conversion without output is an error of its own.
  EXPECT_EQ(converted.response.body, R"({"error":"the conversion wrote no audio"})");
  EXPECT_NE(converted.err.find("error: the conversion wrote no audio\n"), std::string::npos)
      << converted.err;
}

}  // namespace
