// Live transcription over the server's WebSocket route, end to end: the built server with the
// shipped model, and live_client.py on Debian's python3-websockets streaming LibriVox speech
// as a microphone would. Partials and results at real-time pace and faster, against the file
// answer for the same audio; other sample rates, given, by default and by a WAV header; the
// ends of a session and of an utterance (eof, reset, a client that vanishes, bad messages); the
// session limit; a model reload and a long file transcription meanwhile; and the access key by
// header and by subprotocol.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/build_kind.h"
#include "tests/support/busy_engine.h"
#include "tests/support/damaged_models.h"
#include "tests/support/http_session.h"
#include "tests/support/librivox.h"
#include "tests/support/live_client_run.h"
#include "tests/support/program_runner.h"
#include "tests/support/raw_connection.h"
#include "tests/support/raw_http.h"
#include "tests/support/raw_websocket.h"
#include "tests/support/running_server.h"
#include "tests/support/temp_files.h"
#include "tests/support/wav_images.h"

namespace {

// Word errors that live results may have beyond the file answer of the same audio. On the
// joined clips live makes 17 errors of 71 words, the file answer 14.
constexpr size_t live_error_margin = 3;

using json = nlohmann::json;

// Short speech where the whole join is not needed: "he was not an ill disposed young man"
// (about 3 s), and a longer sentence of about 7 s.
const char* const short_clip = "0880";
const char* const long_clip = "0870";
// What a session of clear speech reproduces of its transcript at the least.
constexpr double min_word_match = 0.6;

std::vector<std::string> clip_words(const char* suffix) {
  return words_of(librivox_clip_named(suffix).transcript);
}

live_options as_fast_as_possible(const std::string& audio, std::vector<std::string> more = {}) {
  live_options options;
  options.audio = audio;
  options.flags = {"--pace", "0"};
  options.flags.insert(options.flags.end(), more.begin(), more.end());
  return options;
}

live_options at_pace(const std::string& audio, double pace, std::vector<std::string> more = {}) {
  live_options options = as_fast_as_possible(audio, std::move(more));
  options.flags[1] = std::to_string(pace);
  return options;
}

// Runs sox with these arguments; false when it failed.
bool sox(const std::vector<std::string>& args) {
  program_run run;
  run.args = {"sox"};
  run.args.insert(run.args.end(), args.begin(), args.end());
  const program_result result = run_captured(run);
  if (result.exit_status != 0) std::cerr << "sox: " << result.err;
  return result.exit_status == 0;
}

// A WebSocket upgrade request as a client library sends it, with extra header lines.
std::string upgrade_request(const std::string& path, const std::vector<std::string>& extra = {}) {
  std::string request = "GET " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n";
  for (const std::string& line : extra) request += line + "\r\n";
  return request + "\r\n";
}

// The answer to a request that must not be upgraded.
http_answer refusal_of(int port, const std::string& request) {
  return only_answer(exchange_request(port, request, 30));
}

bool health_ok(int port) {
  const http_answer a = only_answer(exchange_request(port, bodiless_request("GET", "/health"), 30));
  const json body = json::parse(a.body, nullptr, false);
  return a.status == 200 && body.is_object() && body.value("status", "") == "ok";
}

// What was wrong with a session that should have transcribed speech and ended normally.
std::string spoken_session_problems(const live_session& s, const std::vector<std::string>& words) {
  std::string problems;
  if (!s.opened) problems += "not opened\n";
  if (s.close_code != 1000) problems += "close " + std::to_string(s.close_code) + "\n";
  problems += protocol_problems(s);
  const double match = word_match_ratio(words, words_of(result_text(s)));
  if (match < min_word_match) {
    problems += "words match " + std::to_string(match) + ": '" + result_text(s) + "'\n";
  }
  return problems;
}

// A short clip, as fast as the server takes it, opened within a few seconds: the slot of a
// session whose client vanished is free a moment after the server has noticed, not before.
live_session fresh_session(int port, int open_limit_s = 10) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    live_session s =
        run_live_client(port, as_fast_as_possible(librivox_clip_named(short_clip).path));
    if (s.refused_status != 503 || seconds_since(start) > open_limit_s) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string fresh_session_problems(int port) {
  const live_session s = fresh_session(port);
  const std::string problems = spoken_session_problems(s, clip_words(short_clip));
  return problems.empty() ? "" : problems + describe(s);
}

// The folder of a test's own fixtures, removed at its end.
struct scratch_dir {
  std::string path = make_temp_dir("velmora-live-");
  ~scratch_dir() { remove_tree(path); }
};

// -- Speech at real-time pace and faster --------------------------------------------------

TEST(LiveSpeech, TheJoinedClipsAtRealTimeAndFourTimesAsFastAreNoWorseThanTheFileAnswer) {
  scratch_dir scratch;
  const std::string join_path = scratch.path + "/join.wav";
  const std::string join = librivox_join(1);  // every clip once, each with a pause after it
  ASSERT_TRUE(write_file(join_path, join));
  std::vector<std::string> reference;
  for (const librivox_clip& clip : librivox_clips()) {
    for (const std::string& w : words_of(clip.transcript)) reference.push_back(w);
  }

  running_server server({"-t", "2", "--max-live", "2"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;

  // Both paces and the file answer at once: the sessions decode beside the file run.
  struct pace_case {
    double pace;
    live_client_process client;
  };
  std::vector<pace_case> cases = {{1, {}}, {4, {}}};
  for (pace_case& c : cases) {
    live_options options = at_pace(join_path, c.pace, {"--chunk-ms", "100"});
    ASSERT_TRUE(start_live_client(port, options, c.client));
  }
  auto file_answer =
      post_form(server.process, "/inference",
                {file_part(join, "join.wav"), form_field("response_format", "text")});
  ASSERT_TRUE(file_answer);
  ASSERT_EQ(file_answer->status, 200) << file_answer->body;
  const size_t file_errors = word_errors(reference, words_of(file_answer->body));

  for (pace_case& c : cases) {
    SCOPED_TRACE("pace " + std::to_string(c.pace));
    const live_session s = finish_live_client(c.client);
    ASSERT_TRUE(s.opened) << describe(s);
    EXPECT_EQ(s.close_code, 1000) << describe(s);
    EXPECT_EQ(protocol_problems(s), "") << describe(s);

    // Every result with words came after partials of its utterance.
    const spoken_results spoken = spoken_results_of(s);
    EXPECT_EQ(spoken.without_partial, "") << "results with no partial before them";
    // The pauses between the clips end utterances while the stream goes on.
    EXPECT_GE(spoken.count, 5) << describe(s);

    const size_t live_errors = word_errors(reference, words_of(result_text(s)));
    std::cout << "pace " << c.pace << ": " << live_errors << " word errors live, " << file_errors
              << " in the file answer, of " << reference.size() << " words\n";
    // Live decoding cannot see an utterance's end before it decodes it: its mean runs along,
    // and the recogniser's own pauses cut where the file route's segmenter does not. On these
    // 71 words the two have differed by one word either way across configurations.
    EXPECT_LE(live_errors, file_errors + live_error_margin)
        << "live: " << result_text(s) << "\nfile: " << file_answer->body;
  }
}

TEST(LiveSpeech, OtherSampleRatesAreResampled) {
  scratch_dir scratch;
  const librivox_clip clip = librivox_clip_named(long_clip);
  running_server server({"-t", "1", "--max-live", "4"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);

  struct rate_case {
    int rate;
    const char* as_sent;  // the config's sample_rate as the client writes it
    live_client_process client;
  };
  std::vector<rate_case> cases = {
      {8000, "8000", {}}, {44100, "44100", {}}, {48000, "48000", {}}, {22050, "22050.0", {}}};
  // Side by side: each session resamples on its own.
  for (rate_case& c : cases) {
    const std::string path = scratch.path + "/" + std::to_string(c.rate) + ".wav";
    ASSERT_TRUE(sox({clip.path, "-r", std::to_string(c.rate), path}));
    ASSERT_TRUE(start_live_client(
        server.process.port, as_fast_as_possible(path, {"--sample-rate", c.as_sent}), c.client));
  }
  for (rate_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz");
    const live_session s = finish_live_client(c.client);
    EXPECT_EQ(spoken_session_problems(s, words_of(clip.transcript)), "") << describe(s);
  }
}

// Clients of other servers often send no config: their audio is read at --live-sample-rate,
// or, when it starts with a WAV header (a file streamed as it is), at the header's rate.
TEST(LiveSpeech, AudioWithoutAConfigIsReadAtTheDefaultRateOrItsWavHeaders) {
  scratch_dir scratch;
  const librivox_clip clip = librivox_clip_named(long_clip);
  const std::string raw_8k = scratch.path + "/8000.raw";
  const std::string wav_8k = scratch.path + "/8000.wav";
  const std::string wav_44k = scratch.path + "/44100.wav";
  ASSERT_TRUE(sox({clip.path, "-r", "8000", "-t", "raw", "-e", "signed", "-b", "16", raw_8k}));
  ASSERT_TRUE(sox({clip.path, "-r", "8000", wav_8k}));
  ASSERT_TRUE(sox({clip.path, "-r", "44100", wav_44k}));
  struct rate_case {
    const char* name;
    std::vector<std::string> server_flags;
    live_options options;
  };
  const std::vector<rate_case> cases = {
      {"8 kHz samples under --live-sample-rate 8000",
       {"--live-sample-rate", "8000"},
       as_fast_as_possible(raw_8k, {"--raw-rate", "8000"})},
      {"an 8 kHz WAV file whole, at the default rate",
       {},
       as_fast_as_possible(wav_8k, {"--whole-file"})},
      {"a 44.1 kHz WAV file whole under --live-sample-rate 8000",
       {"--live-sample-rate", "8000"},
       as_fast_as_possible(wav_44k, {"--whole-file"})},
  };
  for (const rate_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> flags = {"-t", "1"};
    flags.insert(flags.end(), c.server_flags.begin(), c.server_flags.end());
    running_server server(flags);
    ASSERT_TRUE(server.started) << server_stderr(server.process);
    const live_session s = run_live_client(server.process.port, c.options);
    EXPECT_EQ(spoken_session_problems(s, words_of(clip.transcript)), "") << describe(s);
  }
}

// -- The ends of a session ----------------------------------------------------------------

// {"reset" : 1} ends the utterance under way where it comes, answered with that utterance's
// result, and the session goes on with a new one, as other servers' clients expect.
TEST(LiveSessionEnd, AResetAnswersTheUtteranceUnderWayAndTheSessionGoesOn) {
  const librivox_clip clip = librivox_clip_named(short_clip);
  running_server server({"-t", "1"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  // 1.5 s in, the reader is in the middle of "ill disposed".
  const live_session s = run_live_client(server.process.port,
                                         as_fast_as_possible(clip.path, {"--reset-at-ms", "1500"}));
  ASSERT_TRUE(s.opened) << describe(s);
  EXPECT_EQ(s.close_code, 1000) << describe(s);
  EXPECT_EQ(protocol_problems(s), "") << describe(s);
  std::vector<std::string> before, after;
  bool reset_answered = false;
  for (const live_message& m : results_of(s)) {
    const std::vector<std::string> words = words_of(m.message.value("text", ""));
    std::vector<std::string>& into = reset_answered ? after : before;
    into.insert(into.end(), words.begin(), words.end());
    if (m.answers == "reset") reset_answered = true;
  }
  ASSERT_TRUE(reset_answered) << describe(s);
  // What had been said by then, and the rest of the clip in results after it.
  EXPECT_FALSE(before.empty()) << describe(s);
  EXPECT_FALSE(after.empty()) << describe(s);
  std::vector<std::string> all = before;
  all.insert(all.end(), after.begin(), after.end());
  EXPECT_GE(word_match_ratio(clip_words(short_clip), all), min_word_match) << describe(s);
}

TEST(LiveSessionEnd, EofAnswersTheUtteranceUnderWayThenClosesNormally) {
  scratch_dir scratch;
  const librivox_clip clip = librivox_clip_named(short_clip);
  const std::string with_silence = scratch.path + "/silence-after.wav";
  ASSERT_TRUE(sox({clip.path, with_silence, "pad", "0", "1.5"}));
  running_server server({"-t", "1"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);

  struct eof_case {
    const char* name;
    live_options options;
    bool last_result_spoken;  // the eof's own result holds words
    bool result_before_eof;   // an utterance ended before the eof came
  };
  const std::vector<eof_case> cases = {
      {"at once", as_fast_as_possible(clip.path, {"--eof-at-once"}), false, false},
      // 1.5 s in, the reader is in the middle of "ill disposed".
      {"mid-word", as_fast_as_possible(clip.path, {"--eof-after-ms", "1500"}), true, false},
      {"after silence", as_fast_as_possible(with_silence), false, true},
  };
  for (const eof_case& c : cases) {
    SCOPED_TRACE(c.name);
    const live_session s = run_live_client(server.process.port, c.options);
    ASSERT_TRUE(s.opened) << describe(s);
    EXPECT_EQ(s.close_code, 1000) << describe(s);
    EXPECT_EQ(protocol_problems(s), "") << describe(s);
    ASSERT_FALSE(s.messages.empty()) << describe(s);
    const json& last = s.messages.back().message;
    ASSERT_TRUE(last.contains("text")) << describe(s);
    if (c.last_result_spoken) {
      // What had been said so far: words of the clip, in its order.
      const std::vector<std::string> said = words_of(last.value("text", ""));
      EXPECT_FALSE(said.empty());
      EXPECT_GE(word_match_ratio(said, words_of(clip.transcript)), min_word_match) << last.dump();
    } else {
      // Nothing pending: the answer that other servers give, without a word list.
      EXPECT_EQ(s.messages.back().answers, "eof");
      EXPECT_EQ(last, json::parse(R"({"text":""})"));
    }
    const std::vector<live_message> results = results_of(s);
    if (c.result_before_eof) {
      ASSERT_GE(results.size(), 2u) << describe(s);
      EXPECT_EQ(spoken_session_problems(s, words_of(clip.transcript)), "") << describe(s);
    } else {
      EXPECT_EQ(results.size(), 1u) << describe(s);
    }
  }
}

TEST(LiveSessionEnd, AClientThatVanishesFreesItsDecoder) {
  running_server server({"-t", "1", "--max-live", "1"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;
  const pid_t pid = server.process.pid;

  // One whole session first: what stays once a session is over is the baseline.
  ASSERT_EQ(fresh_session_problems(port), "");
  const long threads_after_session = process_status_number(pid, "Threads");
  const long resident_after_session = resident_kb(pid);

  const std::string clip = librivox_clip_named(long_clip).path;
  struct vanish_case {
    const char* name;
    live_options options;
  };
  const std::vector<vanish_case> cases = {
      // The audio is all there before the session's decoder has loaded.
      {"while the decoder loads", as_fast_as_possible(clip, {"--vanish-after-ms", "300"})},
      {"mid-utterance", at_pace(clip, 2, {"--vanish-after-ms", "2000"})},
  };
  for (const vanish_case& c : cases) {
    SCOPED_TRACE(c.name);
    const live_session gone = run_live_client(port, c.options);
    EXPECT_TRUE(gone.opened && gone.vanished) << describe(gone);
    // The one session slot is free again.
    EXPECT_EQ(fresh_session_problems(port), "");
  }
  // The session threads end and the decoders go; the pool keeps its threads for the next,
  // one more than a lone session needs: the next session may wait for its place beside one
  // whose client vanished while its decoder loaded.
  const auto start = std::chrono::steady_clock::now();
  while (process_status_number(pid, "Threads") > threads_after_session + 1 &&
         seconds_since(start) < 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(process_status_number(pid, "Threads"), threads_after_session + 1);
  const long grown_kb = resident_kb(pid) - resident_after_session;
  std::cout << "resident size after the vanished clients: " << grown_kb / 1024
            << " MB more than after one whole session\n";
  // A decoder is tens of megabytes: one kept for each vanished client would show (but for the
  // sanitizer build, whose freed memory waits in quarantine; the sanitizer finds a leak there).
  if (!sanitized_build()) {
    EXPECT_LT(grown_kb, 40 * 1024);
  }
  EXPECT_TRUE(health_ok(port));
}

// Each bad message ends its own session with the close status that names the fault, while a
// session beside them goes on to its end; the server goes on serving.
TEST(LiveSessionEnd, BadMessagesEndThatSessionOnly) {
  running_server server({"-t", "1", "--max-live", "2"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;
  const std::string clip = librivox_clip_named(short_clip).path;

  // A plain GET of the route is no session at all.
  const http_answer plain = refusal_of(port, bodiless_request("GET", "/live"));
  EXPECT_EQ(plain.status, 426);
  EXPECT_EQ(plain.body, R"({"error":"WebSocket upgrade required"})");

  live_client_process bystander;
  ASSERT_TRUE(start_live_client(port, at_pace(librivox_clip_named(long_clip).path, 1), bystander));
  ASSERT_TRUE(wait_for_event(bystander, "open", 60));

  scratch_dir scratch;
  const std::string stereo = scratch.path + "/stereo.wav";
  ASSERT_TRUE(sox({clip, "-c", "2", stereo}));
  struct bad_case {
    const char* name;
    std::vector<std::string> flags;
    int close_code;
    std::string audio = "";  // the clip when empty
  };
  const std::vector<bad_case> cases = {
      {"text that is no JSON", {"--send-text", "hello"}, 1003},
      {"a JSON array", {"--send-text", "[1,2]"}, 1003},
      {"an object of no known key", {"--send-text", R"({"foo":1})"}, 1003},
      {"sample rate 0", {"--sample-rate", "0"}, 1008},
      {"sample rate 1e9", {"--sample-rate", "1e9"}, 1008},
      {"a config after audio",
       {"--send-text", R"({"config": {"sample_rate": 16000}})", "--send-at-ms", "500"},
       1008},
      {"odd-length binary", {"--send-binary", "3"}, 1007},
      {"a 50 MB binary message", {"--send-binary", std::to_string(50 << 20)}, 1009},
      {"a WAV file of two channels, whole", {"--whole-file"}, 1008, stereo},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    const live_session s =
        run_live_client(port, as_fast_as_possible(c.audio.empty() ? clip : c.audio, c.flags));
    ASSERT_TRUE(s.opened) << describe(s);
    EXPECT_EQ(s.close_code, c.close_code) << describe(s);
    EXPECT_NE(s.close_reason, "") << describe(s);
    EXPECT_TRUE(health_ok(port));
  }
  const live_session beside = finish_live_client(bystander);
  EXPECT_EQ(spoken_session_problems(beside, clip_words(long_clip)), "") << describe(beside);
  EXPECT_EQ(fresh_session_problems(port), "");
}

// What a session that ended leaves for an operator, whichever side closed it: its place no
// longer counted once its client has seen the close, then its log line with the bytes it was
// sent and its audio, which the metrics' audio total holds too.
TEST(LiveSessionEnd, AnEndedSessionIsUncountedAtOnceThenLoggedWithItsBytesAndAudio) {
  running_server server({"-t", "1"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;
  const auto metrics = [port] {
    return only_answer(exchange_request(port, bodiless_request("GET", "/metrics"), 30)).body;
  };
  const struct {
    const char* id;
    const char* clip;
    std::vector<std::string> flags;
  } cases[] = {
      {"live-closed-after-eof", short_clip, {}},
      {"live-closed-by-client", short_clip, {"--no-eof"}},
      // The close comes while the server decodes the whole clip, sent in one message: the
      // session is over before that decoding is.
      {"live-closed-while-decoding", long_clip, {"--close-unanswered", "--chunk-ms", "60000"}},
  };
  double audio_total_s = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string clip = librivox_clip_named(c.clip).path;
    const double clip_s = static_cast<double>(read_pcm16_samples(clip).size()) / 16000;
    std::vector<std::string> flags = c.flags;
    flags.insert(flags.end(), {"--header", std::string("X-Request-Id: ") + c.id});
    const live_session s = run_live_client(port, as_fast_as_possible(clip, flags));
    ASSERT_TRUE(s.opened) << describe(s);
    EXPECT_EQ(s.close_code, 1000) << describe(s);
    EXPECT_NE(metrics().find("\nvelmora_live_sessions 0\n"), std::string::npos);
    const http_answer health =
        only_answer(exchange_request(port, bodiless_request("GET", "/health"), 30));
    EXPECT_NE(health.body.find("\"live_sessions\":0,"), std::string::npos) << health.body;

    ASSERT_TRUE(wait_for_output(server.process, std::string(" id=") + c.id + " client=", true, 10));
    std::smatch m;
    const std::string log = server_stderr(server.process);
    ASSERT_TRUE(std::regex_search(
        log, m,
        std::regex(std::string(" id=") + c.id +
                   R"( client=\S+ GET /live status=101 bytes=(\d+) time=\S+ outcome=ok )"
                   R"(audio=(\d+\.\d+)s\n)")))
        << log;
    // The answer to the upgrade, and each message in a frame of its own.
    size_t least = std::string("HTTP/1.1 101 Switching Protocols\r\n").size();
    for (const live_message& message : s.messages) least += 2 + message.message.dump().size();
    EXPECT_GE(std::stoull(m[1].str()), least) << describe(s);
    EXPECT_NEAR(std::stod(m[2].str()), clip_s, 0.001);
    audio_total_s += clip_s;
    std::smatch total;
    const std::string text = metrics();
    ASSERT_TRUE(
        std::regex_search(text, total, std::regex("\nvelmora_audio_seconds_total ([0-9.e+-]+)\n")))
        << text;
    EXPECT_NEAR(std::stod(total[1].str()), audio_total_s, 0.01);
  }
}

// -- Sessions beside each other and beside the rest of the server -------------------------

// A model whose feat.params names no normalisation: it loads, is proven and transcribes files,
// and its first live session crashed the server at its first frame (the recogniser kept no
// running mean to update). Live sessions on it now decode, and the server goes on.
TEST(LiveSessions, AModelWhoseFeatureParametersNameNoNormalisationServesLiveSessions) {
  scratch_dir scratch;
  const std::string without = feature_parameters_with_normalisation("");
  ASSERT_FALSE(without.empty());
  const std::string model = make_model_with_part(scratch.path, "no-cmn", "feat.params", without);
  ASSERT_FALSE(model.empty());
  running_server server({"-t", "1", "-m", model});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  EXPECT_EQ(fresh_session_problems(server.process.port), "") << server_stderr(server.process);
  EXPECT_TRUE(server_alive(server.process)) << server_stderr(server.process);
  EXPECT_EQ(fresh_session_problems(server.process.port), "");
}

TEST(LiveSessions, TheSessionLimitRefusesBeforeTheUpgradeAndServesOnceOneEnds) {
  scratch_dir scratch;
  running_server server({"-t", "1", "--max-live", "2"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;

  // The longer session streams the long clip three times over, so that it still runs once the
  // third session has come and gone, on a loaded machine too.
  const std::string longest = scratch.path + "/three-times.wav";
  const std::string long_path = librivox_clip_named(long_clip).path;
  ASSERT_TRUE(sox({long_path, long_path, long_path, longest}));
  std::vector<std::string> three_times;
  for (int i = 0; i < 3; ++i) {
    for (const std::string& w : clip_words(long_clip)) three_times.push_back(w);
  }
  live_client_process shorter, longer;
  ASSERT_TRUE(start_live_client(port, at_pace(librivox_clip_named(short_clip).path, 1), shorter));
  ASSERT_TRUE(start_live_client(port, at_pace(longest, 1), longer));
  ASSERT_TRUE(wait_for_event(shorter, "open", 60));
  ASSERT_TRUE(wait_for_event(longer, "open", 60));

  const http_answer busy = refusal_of(port, upgrade_request("/live"));
  EXPECT_EQ(busy.status, 503);
  const std::string retry_after = header_value(busy, "Retry-After");
  EXPECT_FALSE(retry_after.empty());
  EXPECT_EQ(retry_after.find_first_not_of("0123456789"), std::string::npos) << retry_after;
  EXPECT_EQ(busy.body, R"({"error":"too many live sessions"})");
  const live_session refused =
      run_live_client(port, as_fast_as_possible(librivox_clip_named(short_clip).path));
  EXPECT_EQ(refused.refused_status, 503) << describe(refused);
  EXPECT_FALSE(refused.opened);

  const live_session first = finish_live_client(shorter);
  EXPECT_EQ(spoken_session_problems(first, clip_words(short_clip)), "") << describe(first);
  // The third client gets the slot that the first left, while the second still streams.
  EXPECT_EQ(fresh_session_problems(port), "");
  EXPECT_FALSE(wait_for_event(longer, "close", 0)) << "the longer session ended too soon";
  const live_session second = finish_live_client(longer);
  EXPECT_EQ(spoken_session_problems(second, three_times), "") << describe(second);
}

TEST(LiveSessions, AModelReloadLetsTheSessionFinish) {
  scratch_dir scratch;
  const std::string second_model = scratch.path + "/second.bin";
  ASSERT_TRUE(write_file(second_model, read_file(shipped_model_path())));
  running_server server({"-t", "1"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;

  // The long clip twice over at its own pace: the session outlasts a reload, whose proof and
  // load take seconds under the sanitizers on a loaded machine.
  const std::string twice = scratch.path + "/twice.wav";
  const std::string long_path = librivox_clip_named(long_clip).path;
  ASSERT_TRUE(sox({long_path, long_path, twice}));
  std::vector<std::string> words = clip_words(long_clip);
  for (const std::string& w : clip_words(long_clip)) words.push_back(w);
  live_client_process client;
  ASSERT_TRUE(start_live_client(port, at_pace(twice, 1), client));
  // Once the session answers, its decoder is loaded and in use.
  ASSERT_TRUE(wait_for_event(client, "message", 60));
  auto reload = post_form(server.process, "/load", {form_field("model", second_model)});
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->status, 200);
  EXPECT_EQ(reload->body, "Load was successful!");
  EXPECT_FALSE(wait_for_event(client, "close", 0)) << "the session ended before the reload did";

  const live_session s = finish_live_client(client);
  EXPECT_EQ(spoken_session_problems(s, words), "") << describe(s);
  EXPECT_EQ(fresh_session_problems(port), "") << "on the reloaded model";
}

TEST(LiveSessions, ASessionDoesNotWaitForAFileTranscription) {
  running_server server({"-t", "1"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);

  // Long enough to outlast the session by far on a crowded machine, where both run slowly.
  long_transcription running;
  running.rounds = 3;
  ASSERT_TRUE(start_long_transcription(server.process, running));
  const live_session s = fresh_session(server.process.port);
  EXPECT_EQ(running.answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the file transcription ended before the session did";
  EXPECT_EQ(spoken_session_problems(s, clip_words(short_clip)), "") << describe(s);
  int partials = 0;
  for (const live_message& m : s.messages) partials += is_spoken_partial(m) ? 1 : 0;
  EXPECT_GT(partials, 0) << describe(s);

  const http_answer file = only_answer(running.answer.get());
  ASSERT_EQ(file.status, 200) << file.body.substr(0, 300);
  EXPECT_GE(word_match_ratio(words_of(running.transcript), words_of(file.body)), 0.5);
}

// -- The access key -----------------------------------------------------------------------

TEST(LiveAccessKey, TheKeyComesByHeaderOrBySubprotocolAndNeverBack) {
  scratch_dir scratch;
  const std::string key = "live-key-5f2c";
  const std::string key_file = scratch.path + "/key";
  ASSERT_TRUE(write_file(key_file, key + "\n"));
  running_server server({"-t", "1", "--api-key-file", key_file});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;
  const std::string clip = librivox_clip_named(short_clip).path;

  struct key_case {
    const char* name;
    std::vector<std::string> flags;
    int refused_status;       // 0: the session opens
    const char* subprotocol;  // the server's choice when it opens
  };
  const std::vector<key_case> cases = {
      {"Authorization header", {"--header", "Authorization: Bearer " + key}, 0, ""},
      // A browser's only way: new WebSocket(url, ["velmora-live", "bearer." + key]).
      {"subprotocols",
       {"--protocol", "velmora-live", "--protocol", "bearer." + key},
       0,
       "velmora-live"},
      {"no key", {}, 401, ""},
      {"a wrong key in the header", {"--header", "Authorization: Bearer not-" + key}, 401, ""},
      {"a wrong key in the subprotocols",
       {"--protocol", "velmora-live", "--protocol", "bearer.not-" + key},
       401,
       ""},
  };
  for (const key_case& c : cases) {
    SCOPED_TRACE(c.name);
    const live_session s = run_live_client(port, as_fast_as_possible(clip, c.flags));
    if (c.refused_status != 0) {
      EXPECT_EQ(s.refused_status, c.refused_status) << describe(s);
      EXPECT_FALSE(s.opened);
      continue;
    }
    EXPECT_EQ(s.subprotocol, c.subprotocol) << describe(s);
    EXPECT_EQ(spoken_session_problems(s, clip_words(short_clip)), "") << describe(s);
  }

  // The refusals say why, before any upgrade; a plain GET lets a page probe for the key.
  struct refusal_case {
    const char* name;
    std::string request;
    int status;
    const char* body;
  };
  const std::vector<refusal_case> refusals = {
      {"upgrade without key", upgrade_request("/live"), 401, R"({"error":"missing API key"})"},
      {"upgrade with a wrong key", upgrade_request("/live", {"Authorization: Bearer not-" + key}),
       401, R"({"error":"wrong API key"})"},
      {"upgrade with a wrong subprotocol key",
       upgrade_request("/live", {"Sec-WebSocket-Protocol: velmora-live, bearer.not-" + key}), 401,
       R"({"error":"wrong API key"})"},
      {"plain GET without key", bodiless_request("GET", "/live"), 401,
       R"({"error":"missing API key"})"},
  };
  for (const refusal_case& r : refusals) {
    SCOPED_TRACE(r.name);
    const http_answer a = refusal_of(port, r.request);
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.body, r.body);
  }
}

// -- Places held and memory a client multiplies --------------------------------------------

// How far the server's peak resident size rose over what it was, in kB.
long peak_growth_kb(pid_t pid, long peak_before_kb) {
  return process_status_number(pid, "VmHWM") - peak_before_kb;
}

// Waits until the server has said that n live sessions ended. A session that the transport
// closes gives its place back at once and frees its decoder a moment later, once it has
// loaded: a test of what a message costs waits for that, or the next session's decoder loads
// beside the last one (on a slow machine, 60 MB more at the peak).
bool wait_for_sessions_ended(const server_process& server, size_t n, int limit_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  for (;;) {
    const std::string out = server_stdout(server);
    size_t ended = 0;
    for (size_t at = out.find(" ended: "); at != std::string::npos;
         at = out.find(" ended: ", at + 1))
      ++ended;
    if (ended >= n) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A session that sends no audio gives its place up after --live-idle-timeout, with a reason:
// text and empty messages do not count, nor do the pongs its client library sends. It held
// its place (and a decoder) for as long as it answered pings.
TEST(LivePlaces, ASessionWithoutAudioIsClosedAndItsPlaceIsFree) {
  running_server server({"-t", "1", "--max-live", "1", "--live-idle-timeout", "2"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;
  raw_websocket idle = open_raw_websocket(port, "/live");
  ASSERT_EQ(idle.status, 101) << idle.head;
  ASSERT_TRUE(send_bytes(idle.fd, client_frame(ws_text, R"({"config": {"sample_rate": 16000}})")));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_bytes(idle.fd, client_frame(ws_binary, "")));
  const session_end end = read_until_close(idle, 120);
  close_raw_websocket(idle);
  EXPECT_TRUE(end.closed);
  EXPECT_EQ(end.code, 1008);
  EXPECT_EQ(end.reason, "no audio for 2 s (--live-idle-timeout)");
  EXPECT_EQ(fresh_session_problems(port), "");
  EXPECT_TRUE(wait_for_output(server.process, " outcome=error reason=idle", true, 30))
      << server_stderr(server.process);
}

// A session closed by the transport for breaking the protocol (text that is no UTF-8: 1007)
// while its decoder still loads: a client that opens the next session at once gets it, as
// the place is given back moments later. It was refused (503) until that decoder had loaded.
TEST(LivePlaces, AClientThatReconnectsRightAfterAProtocolCloseGetsThePlace) {
  running_server server({"-t", "1", "--max-live", "1"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    raw_websocket broken = open_raw_websocket(port, "/live");
    ASSERT_EQ(broken.status, 101) << broken.head;
    ASSERT_TRUE(send_bytes(broken.fd, client_frame(ws_text, "\xff\xfe not UTF-8")));
    const session_end end = read_until_close(broken, 60);
    EXPECT_TRUE(end.closed);
    EXPECT_EQ(end.code, 1007);
    // The server closes the connection after the close handshake.
    read_until_close(broken, 5);
    close_raw_websocket(broken);

    raw_websocket next = open_raw_websocket(port, "/live");
    ASSERT_EQ(next.status, 101) << next.head;
    ASSERT_TRUE(send_bytes(next.fd, client_frame(ws_text, R"({"eof" : 1})")));
    const session_end ended = read_until_close(next, 60);
    close_raw_websocket(next);
    EXPECT_TRUE(ended.closed);
    EXPECT_EQ(ended.code, 1000) << ended.reason;
    EXPECT_EQ(ended.data_frames, 1u) << "the eof's result";
  }
}

// Millions of empty binary messages from a client that never reads what it is answered: every
// message counts against what may wait for the session's handler, so the reader stops taking
// them once that is full, and what waits for the client is bounded: past it the session is
// closed (1008) as the client does not read. Empty messages counted nothing, and the answers
// queued without end: millions of them took the server's memory up by hundreds of megabytes.
TEST(LiveMemory, AFloodOfEmptyMessagesFromAClientThatDoesNotReadIsBounded) {
  running_server server({"-t", "1", "--max-live", "1"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;
  const pid_t pid = server.process.pid;
  // A whole session first: its decoder's memory is in the peak before the flood's.
  ASSERT_EQ(fresh_session_problems(port), "");
  const long peak_before = process_status_number(pid, "VmHWM");

  raw_websocket flood = open_raw_websocket(port, "/live");
  ASSERT_EQ(flood.status, 101) << flood.head;
  const size_t sent = send_frames(flood, client_frame(ws_binary, ""), 3'000'000, 120, 10);
  const session_end end = read_until_close(flood, 300);
  close_raw_websocket(flood);
  std::cout << sent << " empty messages sent, " << end.data_frames << " answers read, peak "
            << peak_growth_kb(pid, peak_before) / 1024 << " MB above the peak before\n";
  EXPECT_TRUE(end.closed);
  EXPECT_EQ(end.code, 1008);
  EXPECT_EQ(end.reason, "the client does not read its messages: more than 4 MiB wait for it");
  EXPECT_TRUE(wait_for_output(server.process, " outcome=error reason=not_reading", true, 30))
      << server_stderr(server.process);
  // What may wait for the handler (32 MiB counted, about 20 MB of empty messages) and for the
  // client (4 MiB counted), beside the session's decoder, which the peak before held already.
  if (!sanitized_build()) {
    EXPECT_LT(peak_growth_kb(pid, peak_before), 48 * 1024);
  }
  EXPECT_TRUE(health_ok(port));
  EXPECT_EQ(fresh_session_problems(port), "");
}

// Text messages of a live session are a config or an eof, a few dozen bytes: one past 4 KiB is
// refused (1009) as it arrives, and one nested deeper than a config is never parsed (1003). A
// 16 MiB text of "[" was parsed into a tree of 1.3 GB before it was refused.
TEST(LiveMemory, LongAndDeeplyNestedTextsAreRefusedBeforeTheyAreParsed) {
  running_server server({"-t", "1", "--max-live", "1"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const int port = server.process.port;
  const pid_t pid = server.process.pid;
  ASSERT_EQ(fresh_session_problems(port), "");
  const long peak_before = process_status_number(pid, "VmHWM");
  const struct {
    const char* name;
    std::string text;
    int code;
    const char* reason;
  } cases[] = {
      {"16 MiB of [", std::string(16 << 20, '['), 1009, "text message larger than 4 KiB"},
      {"4 KiB of [", std::string(4096, '['), 1003,
       "expected {\"config\": {...}}, {\"reset\" : 1}, {\"eof\" : 1} or binary audio"},
      {"a config nested deeper than its own object",
       R"({"config": {"sample_rate": 16000, "x": [[[[[[[[]]]]]]]]}})", 1003,
       "expected {\"config\": {...}}, {\"reset\" : 1}, {\"eof\" : 1} or binary audio"},
  };
  size_t ended = 1;  // the whole session's
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_websocket ws = open_raw_websocket(port, "/live");
    ASSERT_EQ(ws.status, 101) << ws.head;
    ASSERT_TRUE(send_bytes(ws.fd, client_frame(ws_text, c.text)));
    const session_end end = read_until_close(ws, 120);
    close_raw_websocket(ws);
    EXPECT_TRUE(end.closed);
    EXPECT_EQ(end.code, c.code);
    EXPECT_EQ(end.reason, c.reason);
    EXPECT_TRUE(health_ok(port));
    ended += 1;
    EXPECT_TRUE(wait_for_sessions_ended(server.process, ended, 60))
        << server_stdout(server.process);
  }
  std::cout << "peak " << peak_growth_kb(pid, peak_before) / 1024 << " MB above the peak before\n";
  if (!sanitized_build()) {
    EXPECT_LT(peak_growth_kb(pid, peak_before), 48 * 1024);
  }
}

}  // namespace
