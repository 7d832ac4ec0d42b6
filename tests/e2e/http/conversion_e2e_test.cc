// Uploads through ffmpeg (--convert) as a hostile client and an operator meet them: playlists
// that would make ffmpeg read the server's files or loop forever, a header that declares a rate
// no recording has, and what ffmpeg may print on the console.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/http_session.h"
#include "tests/support/librivox.h"
#include "tests/support/program_runner.h"
#include "tests/support/running_server.h"
#include "tests/support/temp_files.h"
#include "tests/support/wav_images.h"

namespace {

constexpr const char* kFailed = R"({"error":"FFmpeg conversion failed."})";

librivox_clip speech_clip() { return librivox_clip_named("0930"); }

// Encodes the clip with ffmpeg into path; the options come before the output name.
void encode(const std::string& path, std::vector<std::string> options) {
  program_run run;
  run.args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", speech_clip().path};
  run.args.insert(run.args.end(), options.begin(), options.end());
  run.args.push_back(path);
  const program_result result = run_captured(run);
  ASSERT_EQ(result.exit_status, 0) << result.err;
}

bool transcribed(const httplib::Result& answer) {
  return answer && answer->status == 200 &&
         word_match_ratio(words_of(speech_clip().transcript), words_of(answer->body)) >= 0.7;
}

// Before, a playlist naming a media file of the server was answered with that file's
// transcript (and told whether it exists), and a live playlist held ffmpeg, and with it the
// engine lock, forever. Now each is refused at once, and the server goes on serving.
TEST(Conversion, PlaylistsCannotReachTheServersFiles) {
  const std::string scratch = make_temp_dir("velmora-playlist-");
  const std::string uploads = scratch + "/uploads";
  std::filesystem::create_directory(uploads);
  const std::string segment = scratch + "/segment.ts";
  encode(segment, {"-c:a", "mp2"});
  const std::string wav = speech_clip().path;
  auto playlist = [](const std::string& target, bool live) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:" + std::string(live ? "1" : "10") +
           "\n#EXTINF:" + (live ? "1" : "10") + ",\n" + target + "\n" +
           (live ? "" : "#EXT-X-ENDLIST\n");
  };

  running_server server({"--convert"}, {"TMPDIR=" + uploads}, scratch);
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const server_process& s = server.process;
  const struct {
    const char* name;
    std::string upload;
  } cases[] = {
      {"live playlist", playlist(segment, true)},
      {"a server file", playlist(segment, false)},
      {"a server WAV file", playlist(wav, false)},
      {"the file protocol", playlist("file:" + segment, false)},
      {"a path relative to the upload", playlist("../segment.ts", false)},
      {"a file that does not exist", playlist(scratch + "/missing.ts", false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = client_for(s);
    client->set_read_timeout(120, 0);  // far longer than a refusal takes; a loop never ends
    httplib::MultipartFormDataItems form = {file_part(c.upload, "list.m3u8"),
                                            form_field("response_format", "text")};
    auto answer = client->Post("/inference", form);
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, kFailed);
    EXPECT_TRUE(std::filesystem::is_empty(uploads));
  }
  EXPECT_TRUE(transcribed(post_form(s, "/inference", {file_part(read_file(wav))})));
  EXPECT_NE(server_stderr(s).find("not on whitelist"), std::string::npos) << server_stderr(s);
}

// 20 KB of a WAV file declaring 1 Hz became 2.8 hours of audio and 80 s of engine time; such a
// rate is refused from the header, before ffmpeg runs, and the server goes on transcribing.
TEST(Conversion, ARateThatNoSpeechHasIsRefusedBeforeConverting) {
  const std::string scratch = make_temp_dir("velmora-rate-");
  running_server server({"--convert"}, {"TMPDIR=" + scratch}, scratch);
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const server_process& s = server.process;
  std::vector<int16_t> samples;
  int channels = 0;
  ASSERT_TRUE(pcm16_samples_of(read_file(speech_clip().path), samples, channels));
  ASSERT_EQ(channels, 1);
  samples.resize(10000);
  for (int rate : {1, 4000}) {
    SCOPED_TRACE(rate);
    auto answer = post_form(s, "/inference", {file_part(wav_image(samples, 1, rate), "low.wav")});
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"error":"The audio's sample rate of )" + std::to_string(rate) +
                                R"( Hz is below 8000 Hz."})");
    EXPECT_TRUE(std::filesystem::is_empty(scratch));
  }
  EXPECT_NE(server_stderr(s).find("error: The audio's sample rate of 1 Hz is below 8000 Hz. "),
            std::string::npos)
      << server_stderr(s);
  EXPECT_TRUE(transcribed(post_form(s, "/inference", {file_part(read_file(speech_clip().path))})));
}

// ffmpeg's banner and its log of every conversion stay off the console unless --debug-mode is
// on; a failed conversion prints one line on standard error with ffmpeg's own reason.
TEST(Conversion, FfmpegSpeaksOnlyInDebugMode) {
  const std::string scratch = make_temp_dir("velmora-quiet-");
  const std::string mp3 = scratch + "/speech.mp3";
  encode(mp3, {"-ar", "44100", "-ac", "2"});
  const std::string bad_line = "error: FFmpeg conversion failed. ";
  const std::string bad_reason = ": Invalid data found when processing input\n";

  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug mode" : "quiet");
    std::vector<std::string> args = {"--convert"};
    if (debug) args.push_back("--debug-mode");
    running_server server(args);
    ASSERT_TRUE(server.started) << server_stderr(server.process);
    const server_process& s = server.process;
    const std::string start_up = server_stdout(s);
    EXPECT_NE(start_up.find("ffmpeg is available.\n"), std::string::npos) << start_up;
    EXPECT_EQ(start_up.find("ffmpeg version") != std::string::npos, debug) << start_up;
    EXPECT_EQ(start_up.find("configuration:") != std::string::npos, debug) << start_up;

    EXPECT_TRUE(transcribed(post_form(s, "/inference", {file_part(read_file(mp3), "a.mp3")})));
    auto bad = post_form(s, "/inference", {file_part("this is no audio", "b.mp3")});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->body, kFailed);

    const std::string out = server_stdout(s);
    EXPECT_EQ(out.find("Input #0") != std::string::npos, debug) << out;
    EXPECT_EQ(out.find("Stream mapping:") != std::string::npos, debug) << out;
    const std::string err = server_stderr(s);
    const size_t at = err.find(bad_line);
    ASSERT_NE(at, std::string::npos) << err;
    const std::string line = err.substr(at, err.find('\n', at) + 1 - at);
    EXPECT_NE(line.find(bad_reason), std::string::npos) << line;
    EXPECT_EQ(err.find(bad_line, at + 1), std::string::npos) << "one line per failure";
    if (!debug) {
      // Nothing of ffmpeg's beyond that line.
      EXPECT_EQ(err.find("Invalid data"), at + line.find("Invalid data")) << err;
      EXPECT_EQ(out.find("Invalid data"), std::string::npos) << out;
    }
  }
  remove_tree(scratch);
}

}  // namespace
