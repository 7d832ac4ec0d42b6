// What the built server refuses to take in, over loopback HTTP: compressed bodies, bodies past
// --max-upload-mb however they are sent, bodies past what --max-uploads-mb lets it hold at once,
// and audio past --max-duration, as WAV or converted; and what one upload costs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/build_kind.h"
#include "tests/support/http_session.h"
#include "tests/support/librivox.h"
#include "tests/support/program_runner.h"
#include "tests/support/raw_connection.h"
#include "tests/support/running_server.h"
#include "tests/support/temp_files.h"
#include "tests/support/wav_images.h"

namespace {

constexpr const char* kTooLarge = R"({"error":"request body too large"})";
constexpr const char* kCompressed = R"({"error":"compressed request bodies are not accepted"})";
constexpr size_t kMiB = 1 << 20;

const char boundary[] = "velmora-test-boundary";

// The head of a multipart body whose one part, "file", follows; the tail closes it.
std::string part_head(const std::string& name = "file") {
  return std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
         "\"; filename=\"speech.wav\"\r\nContent-Type: audio/wav\r\n\r\n";
}
std::string part_tail() { return std::string("\r\n--") + boundary + "--\r\n"; }

// POSTs a multipart body in chunked transfer coding, so that the server learns its size only
// as it reads: the head, then fill_bytes of zeros in pieces (or content), then the tail.
httplib::Result post_chunked(const server_process& server, const std::string& path,
                             const std::string& content, size_t fill_bytes = 0) {
  std::string body_start = part_head() + content;
  size_t sent_fill = 0;
  bool tail_sent = false;
  bool head_sent = false;
  const std::string zeros(256 * 1024, '\0');
  return client_for(server)->Post(
      path.c_str(),
      [&](size_t /*offset*/, httplib::DataSink& sink) {
        if (!head_sent) {
          head_sent = true;
          return sink.write(body_start.data(), body_start.size());
        }
        if (sent_fill < fill_bytes) {
          const size_t n = std::min(zeros.size(), fill_bytes - sent_fill);
          sent_fill += n;
          return sink.write(zeros.data(), n);
        }
        if (!tail_sent) {
          tail_sent = true;
          const std::string tail = part_tail();
          return sink.write(tail.data(), tail.size());
        }
        sink.done();
        return true;
      },
      std::string("multipart/form-data; boundary=") + boundary);
}

// The largest resident size the process has had, in bytes.
size_t peak_resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// Starts the process's peak resident size over from its resident size now (clear_refs).
bool reset_peak_resident(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  return static_cast<bool>(clear);
}

size_t resident_bytes(pid_t pid) { return static_cast<size_t>(resident_kb(pid)) * 1024; }

librivox_clip speech_clip() { return librivox_clip_named("0930"); }

bool transcribed(const httplib::Result& answer) {
  return answer && answer->status == 200 &&
         word_match_ratio(words_of(speech_clip().transcript), words_of(answer->body)) >= 0.7;
}

// A body past the limit is answered 413 with a JSON reason whether its length is declared or
// found out while reading, and neither way is it held in memory; bodies within it go through.
TEST(RequestLimits, BodiesPastTheUploadLimitAre413) {
  running_server server({"--max-upload-mb", "1"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const server_process& s = server.process;
  const std::string speech = read_file(speech_clip().path);
  ASSERT_LT(speech.size(), kMiB);
  const std::string two_mb(2 * kMiB, '\0');

  // Declared length.
  auto declared = post_form(s, "/inference", {file_part(two_mb)});
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->status, 413);
  EXPECT_EQ(declared->body, kTooLarge);
  EXPECT_EQ(declared->get_header_value("Content-Type"), "application/json");
  EXPECT_TRUE(transcribed(post_form(s, "/inference", {file_part(speech)})));
  auto reload = post_form(s, "/load", {form_field("model", std::string(2 * kMiB, 'm'))});
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->status, 413);

  // Chunked: the library would take any amount; past the limit the rest is read and dropped,
  // and the answer is the same.
  const size_t peak_before = peak_resident_bytes(s.pid);
  auto chunked = post_chunked(s, "/inference", "", 256 * kMiB);
  ASSERT_TRUE(chunked) << httplib::to_string(chunked.error());
  EXPECT_EQ(chunked->status, 413);
  EXPECT_EQ(chunked->body, kTooLarge);
  EXPECT_EQ(chunked->get_header_value("Content-Type"), "application/json");
  // A path without a route reads its body the same way, and answers as it always has.
  auto unrouted = post_chunked(s, "/nowhere", "", 64 * kMiB);
  ASSERT_TRUE(unrouted);
  EXPECT_EQ(unrouted->status, 404);
  EXPECT_EQ(unrouted->body, "File Not Found (/nowhere)");
  const size_t peak_after = peak_resident_bytes(s.pid);
  ASSERT_GT(peak_before, 0u);
  EXPECT_LT(peak_after - peak_before, 128 * kMiB) << "320 MB of body were held in memory";

  // Within the limit, chunked uploads are transcribed, and malformed ones are still 400.
  EXPECT_TRUE(transcribed(post_chunked(s, "/inference", speech)));
  auto malformed = client_for(s)->Post("/inference", "no boundary here",
                                       std::string("multipart/form-data; boundary=") + boundary);
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 400);
  EXPECT_EQ(malformed->body, "Invalid request");
}

// An upload is held once, whatever its bytes: 128 MiB of 0x01, a file of control bytes with no
// zero byte, raised the server's peak by six times that (the body, a copy of its part, and the
// part escaped for a console line, up to its first zero byte: four times its size).
TEST(RequestLimits, AnUploadIsHeldOnceWhateverItsBytes) {
  running_server server({});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const server_process& s = server.process;
  const size_t upload_bytes = 128 * kMiB;
  const std::string control_bytes(upload_bytes, '\x01');
  ASSERT_TRUE(reset_peak_resident(s.pid));
  const size_t resident_before = resident_bytes(s.pid);
  auto answer = post_form(s, "/inference", {file_part(control_bytes)});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"error":"failed to read WAV file"})");
  const size_t grown = peak_resident_bytes(s.pid) - resident_before;
  std::cout << "peak " << grown / kMiB << " MiB above the resident size before, for an upload of "
            << upload_bytes / kMiB << " MiB\n";
  if (!sanitized_build()) {
    EXPECT_LT(grown, upload_bytes + upload_bytes / 2);
  }
  EXPECT_LT(server_stderr(s).size(), 64 * 1024u) << "no console line of the upload's size";
}

// Request bodies held at once are bounded by --max-uploads-mb: one that would pass it is refused
// (503, with Retry-After) before it is read when its length is declared, and as it grows past
// the room left when it is chunked; the room comes back once a request is answered. Six
// uploads of 400 MB at once took a server from 0.3 to 14 GB.
TEST(RequestLimits, BodiesHeldAtOnceAreBoundedByMaxUploadsMb) {
  running_server server({"--max-uploads-mb", "8", "--max-upload-mb", "6"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const server_process& s = server.process;
  const std::string upload = part_head() + std::string(5 * kMiB, '\x01') + part_tail();
  const std::string head =
      "POST /inference HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: multipart/form-data; boundary=" +
      std::string(boundary) + "\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n\r\n";
  // The first upload's body is on its way: its room is taken.
  const int first = connect_to(s.port);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(send_bytes(first, head + upload.substr(0, kMiB)));
  // An answer on another connection: the first one's head has been read meanwhile.
  auto health = client_for(s)->Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // A second upload of declared length finds no room; so does a chunked one, once it grows.
  auto busy = post_form(s, "/inference", {file_part(std::string(5 * kMiB, '\x01'))});
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, R"({"error":"server busy: too many request bodies are held at once"})");
  EXPECT_FALSE(busy->get_header_value("Retry-After").empty());
  auto chunked = post_chunked(s, "/inference", "", 5 * kMiB);
  ASSERT_TRUE(chunked) << httplib::to_string(chunked.error());
  EXPECT_EQ(chunked->status, 503);
  // Small requests pass beside it.
  EXPECT_TRUE(transcribed(post_form(s, "/inference", {file_part(read_file(speech_clip().path))})));
  // The first upload ends and is answered; its room is given back.
  ASSERT_TRUE(send_bytes(first, upload.substr(kMiB)));
  const http_answer first_answer = read_one_answer(first, 60);
  close(first);
  EXPECT_EQ(first_answer.status, 200);
  EXPECT_EQ(first_answer.body, R"({"error":"failed to read WAV file"})");
  auto after = post_form(s, "/inference", {file_part(std::string(5 * kMiB, '\x01'))});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, R"({"error":"failed to read WAV file"})");
}

// Without --max-upload-mb nothing is refused for its size, as before.
TEST(RequestLimits, NoUploadLimitByDefault) {
  running_server server({});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  auto big = post_form(server.process, "/inference", {file_part(std::string(3 * kMiB, '\0'))});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->body, R"({"error":"failed to read WAV file"})");
  EXPECT_TRUE(
      transcribed(post_chunked(server.process, "/inference", read_file(speech_clip().path))));
}

// A compressed body is refused unread, on every path and with or without a limit: 64 MB of
// zeros pack into 64 KB of gzip, and the library would unpack any amount.
TEST(RequestLimits, CompressedBodiesAre415) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--max-upload-mb", "1"}}) {
    SCOPED_TRACE(args.empty() ? "no limit" : "limit");
    running_server server(args);
    ASSERT_TRUE(server.started) << server_stderr(server.process);
    const server_process& s = server.process;
    auto client = client_for(s);
    client->set_compress(true);
    const std::string zeros(64 * kMiB, '\0');
    for (const char* path : {"/inference", "/load", "/nowhere"}) {
      auto answer = client->Post(path, zeros, "application/octet-stream");
      ASSERT_TRUE(answer) << path;
      EXPECT_EQ(answer->status, 415) << path;
      EXPECT_EQ(answer->body, kCompressed) << path;
      EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json") << path;
    }
    // "identity" is no compression; the answer is the endpoint's own.
    httplib::Headers identity = {{"Content-Encoding", "identity"}};
    const std::string form = part_head() + "not audio" + part_tail();
    auto plain = client_for(s)->Post("/inference", identity, form,
                                     std::string("multipart/form-data; boundary=") + boundary);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body, R"({"error":"failed to read WAV file"})");
    EXPECT_TRUE(
        transcribed(post_form(s, "/inference", {file_part(read_file(speech_clip().path))})));
  }
}

// --max-duration refuses longer audio with a JSON reason: WAV uploads by their frames, counted
// as they are read, converted uploads by what ffmpeg writes, which stops one second past the
// limit.
TEST(RequestLimits, AudioPastTheDurationLimitIsRefused) {
  const std::vector<int16_t> samples = read_pcm16_samples(speech_clip().path);
  ASSERT_GE(samples.size(), 48001u) << "a clip of at least three seconds";
  const std::string three_seconds =
      wav_image(std::vector<int16_t>(samples.begin(), samples.begin() + 48000), 1, 16000);
  const std::string one_frame_more =
      wav_image(std::vector<int16_t>(samples.begin(), samples.begin() + 48001), 1, 16000);
  const std::string scratch = make_temp_dir("velmora-duration-");
  const std::string uploads = scratch + "/uploads";
  std::filesystem::create_directory(uploads);
  // About 2 MB of FLAC that would be a 330 MB WAV file.
  const std::string silence = scratch + "/silence.flac";
  program_run encode;
  encode.args = {
      "ffmpeg", "-nostdin", "-loglevel", "error", "-f",   "lavfi", "-i", "anullsrc=r=16000:cl=mono",
      "-t",     "10800",    "-c:a",      "flac",  silence};
  ASSERT_EQ(run_captured(encode).exit_status, 0);
  const std::string three_hours = read_file(silence);

  const std::string refused = R"({"error":"audio is longer than the limit of 3 seconds"})";
  const std::string refused_minute = R"({"error":"audio is longer than the limit of 60 seconds"})";
  {
    running_server server({"--max-duration", "3"});
    ASSERT_TRUE(server.started) << server_stderr(server.process);
    auto within = post_form(server.process, "/inference", {file_part(three_seconds)});
    EXPECT_TRUE(transcribed(within)) << (within ? within->body : "no answer");
    auto over = post_form(server.process, "/inference", {file_part(one_frame_more)});
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 200);
    EXPECT_EQ(over->body, refused);
    EXPECT_EQ(over->get_header_value("Content-Type"), "application/json");
    EXPECT_NE(
        server_stderr(server.process).find("error: audio is longer than the limit of 3 seconds\n"),
        std::string::npos);
  }
  {
    running_server server({"--convert", "--max-duration", "60"}, {"TMPDIR=" + uploads});
    ASSERT_TRUE(server.started) << server_stderr(server.process);
    auto hours = post_form(server.process, "/inference", {file_part(three_hours, "quiet.flac")});
    ASSERT_TRUE(hours);
    EXPECT_EQ(hours->body, refused_minute);
    EXPECT_TRUE(std::filesystem::is_empty(uploads)) << "a temporary file was left behind";
    EXPECT_TRUE(transcribed(post_form(server.process, "/inference", {file_part(three_seconds)})));
  }
  remove_tree(scratch);
}

}  // namespace
