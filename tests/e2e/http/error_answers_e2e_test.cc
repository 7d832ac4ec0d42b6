// Every error answer of the server, the page, the preflight and static files, and uploads
// through the ffmpeg conversion, against the built server over loopback HTTP.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/http_session.h"
#include "tests/support/librivox.h"
#include "tests/support/program_runner.h"
#include "tests/support/running_server.h"
#include "tests/support/temp_files.h"

namespace {

// The error bodies are compared whole, so a changed space or quote in the server's JSON fails
// these tests. Both come with status 200: a client learns of the failure from the body, not from
// the status.
constexpr const char* kNoFile = R"({"error":"no 'file' field in the request"})";
constexpr const char* kUnreadable = R"({"error":"failed to read WAV file"})";

// The clip is the one whose transcript the tests compare against, so changing the name here means
// changing it there too.
std::string plain_wav() { return read_file(librivox_clip_named("0930").path); }

// All the failures hit one server in turn, and the good request comes last on purpose: it shows
// that nothing before it left the server stuck or its state spoilt.
TEST(ErrorAnswers, InferenceFailuresAnswerJsonOr500AndTheServerGoesOn) {
  running_server server({});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const server_process& s = server.process;

  // No part named "file": neither a form without it nor a body that is no form at all.
  auto no_file = post_form(s, "/inference", {form_field("temperature", "0.5")});
  ASSERT_TRUE(no_file);
  // The body looks like a form field but is sent as text/plain with no multipart boundary, so it
  // yields no parts and must get the same answer as a form that lacks the file.
  auto not_multipart = client_for(s)->Post("/inference", "file=speech.wav", "text/plain");
  ASSERT_TRUE(not_multipart);
  // The loop goes over pointers because httplib::Result can be moved but not copied, and a braced
  // list of the results themselves would copy them. Hence the double step: (*answer) is the
  // Result, and -> reaches its response.
  for (const auto* answer : {&no_file, &not_multipart}) {
    EXPECT_EQ((*answer)->status, 200);
    EXPECT_EQ((*answer)->body, kNoFile);
    EXPECT_EQ((*answer)->get_header_value("Content-Type"), "application/json");
  }
  EXPECT_NE(server_stderr(s).find("error: no 'file' field in the request\n"), std::string::npos);

  // Bytes that are no WAV image, also the path of a WAV file on the server: without the
  // conversion switch the upload is never taken as a file name.
  const std::string uploads[] = {"RIFF but not really a wav file", librivox_clip_named("0930").path,
                                 ""};
  for (const std::string& bytes : uploads) {
    auto answer = post_form(s, "/inference", {file_part(bytes)});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // The three uploads must share one answer: a RIFF start with no valid header behind it, a path
    // sent as content, and no bytes at all.
    EXPECT_EQ(answer->body, kUnreadable) << bytes;
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
  }
  EXPECT_NE(server_stderr(s).find("error: failed to read WAV file\n"), std::string::npos);

  // A number field that holds no number escapes the handler and is answered with status 500.
  const struct {
    // The message names the conversion that failed, so a field parsed by another function would
    // change the answer. 99999999999 is beyond a 32-bit int (2147483647) and 1e40 beyond a float
    // (about 3.4e38). 1e20 does fit a float, but not an int, yet audio_ctx must report it as out
    // of range as well.
    const char* field;
    const char* value;
    const char* message;
  } numbers[] = {
      {"beam_size", "wide", "invalid stoi argument"},
      {"offset_t", "99999999999", "stoi argument out of range"},
      {"word_thold", "low", "invalid stof argument"},
      {"temperature", "1e40", "stof argument out of range"},
      {"audio_ctx", "1e20", "stof argument out of range"},
  };
  for (const auto& n : numbers) {
    // The upload itself is a valid clip, so the number field is the one thing that can make the
    // request fail.
    auto answer =
        post_form(s, "/inference", {file_part(plain_wav()), form_field(n.field, n.value)});
    ASSERT_TRUE(answer) << n.field;
    EXPECT_EQ(answer->status, 500) << n.field;
    EXPECT_EQ(answer->body, std::string("500 Internal Server Error\n") + n.message) << n.field;
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain") << n.field;
  }

  // The lock was released on every way out: a good request is still served.
  auto good = post_form(s, "/inference", {file_part(plain_wav())});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  // The score is a threshold and not equality because a recogniser's words need not match the
  // reference text exactly.
  EXPECT_GE(
      word_match_ratio(words_of(librivox_clip_named("0930").transcript), words_of(good->body)), 0.7)
      << good->body;
}

TEST(ErrorAnswers, PagePreflightAndUnroutedRequests) {
  running_server server({});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const server_process& s = server.process;
  auto client = client_for(s);
  const std::string port = std::to_string(s.port);

  auto page = client->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
  // rfind with position 0 tries the start of the body and nowhere else, so this is a "starts with"
  // check that does not search the page.
  EXPECT_EQ(page->body.rfind("\n    <html>\n", 0), 0u);
  // The 12 characters are "</html>" (7), the newline (1) and the indent (4).
  EXPECT_EQ(page->body.substr(page->body.size() - 12), "</html>\n    ");
  // The examples on the page must carry the port this server really listens on, which differs from
  // run to run, so the page cannot be a fixed text.
  EXPECT_NE(page->body.find("    curl 127.0.0.1:" + port + "/inference \\\n"), std::string::npos);
  EXPECT_NE(page->body.find("    curl 127.0.0.1:" + port + "/load \\\n"), std::string::npos);
  EXPECT_NE(page->body.find(R"(<form action="/inference" method="POST")"), std::string::npos);

  auto head = client->Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Type"), "text/html");
  EXPECT_EQ(head->body, "");

  auto preflight = client->Options("/inference");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200);
  EXPECT_EQ(preflight->body, "");
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Headers"),
            "content-type, authorization");

  // Whatever the method, no route means 404 with the path, and the cross-origin headers.
  const struct {
    // OPTIONS on /load is in the list because the preflight is answered for the inference path and
    // not for this one. The last row carries a query, which must not show up in the answer.
    const char* method;
    const char* path;
  } unrouted[] = {
      {"GET", "/favicon.ico"}, {"POST", "/transcribe"}, {"OPTIONS", "/load"}, {"GET", "/a/b?c=d"}};
  for (const auto& u : unrouted) {
    const std::string method = u.method;
    // Any method other than GET or POST ends up as OPTIONS here, so a row with a new method needs
    // a branch of its own.
    httplib::Result answer = method == "GET"    ? client->Get(u.path)
                             : method == "POST" ? client->Post(u.path, "x", "text/plain")
                                                : client->Options(u.path);
    ASSERT_TRUE(answer) << u.path;
    EXPECT_EQ(answer->status, 404) << u.path;
    // Cuts the query off: "/a/b?c=d" becomes "/a/b". Without a '?', find gives npos and substr
    // keeps the whole path.
    const std::string path = std::string(u.path).substr(0, std::string(u.path).find('?'));
    EXPECT_EQ(answer->body, "File Not Found (" + path + ")") << u.path;
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain") << u.path;
    EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Origin"), "*") << u.path;
  }

  // A method the HTTP library does not know is a bad request.
  const std::string raw = raw_exchange(s, "BREW / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(raw.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << raw;
  // The 19 characters are the blank line that ends the headers (4) and "Invalid request" (15), so
  // the body is exactly that text.
  EXPECT_EQ(raw.substr(raw.size() - 19), "\r\n\r\nInvalid request") << raw;
  EXPECT_NE(raw.find("Content-Type: text/plain\r\n"), std::string::npos) << raw;
}

TEST(ErrorAnswers, RoutesFollowTheConfiguredPathsAndThePageShowsThem) {
  running_server server({"--request-path", "/api", "--inference-path", "/speech"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const server_process& s = server.process;
  auto client = client_for(s);

  auto page = client->Get("/api/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("curl 127.0.0.1:" + std::to_string(s.port) + "/api/speech \\\n"),
            std::string::npos);
  EXPECT_NE(page->body.find("curl 127.0.0.1:" + std::to_string(s.port) + "/api/load \\\n"),
            std::string::npos);
  EXPECT_NE(page->body.find(R"(<form action="/api/speech")"), std::string::npos);
  // No path that this server does not serve.
  EXPECT_EQ(page->body.find("/inference"), std::string::npos);

  auto preflight = client->Options("/api/speech");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200);

  const librivox_clip clip = librivox_clip_named("0930");
  auto answer = post_form(s, "/api/speech", {file_part(read_file(clip.path))});
  ASSERT_TRUE(answer);
  EXPECT_GE(word_match_ratio(words_of(clip.transcript), words_of(answer->body)), 0.7)
      << answer->body;
  // An empty model name is a cheap way to show that the prefixed route reaches the load handler:
  // its own error comes back, not a 404, and no model has to be loaded.
  auto reload = post_form(s, "/api/load", {form_field("model", "")});
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->body, R"({"error":"model not found!"})");

  // The default inference path, then the two configured routes without their prefix: none of them
  // may still answer.
  for (const char* path : {"/inference", "/speech", "/load"}) {
    auto elsewhere = post_form(s, path, {file_part(read_file(clip.path))});
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->status, 404) << path;
    EXPECT_EQ(elsewhere->body, std::string("File Not Found (") + path + ")");
  }
}

TEST(ErrorAnswers, PublicFolderFilesComeBeforeTheRoutes) {
  const std::string folder = make_temp_dir("velmora-public-");
  ASSERT_TRUE(write_file(folder + "/index.html", "<p>our own page</p>\n"));
  ASSERT_TRUE(write_file(folder + "/notes.txt", "static notes"));
  running_server server({"--public", folder}, {}, folder);
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  auto client = client_for(server.process);

  const struct {
    // "/" also has a built-in page, so getting index.html there is what proves the order. A file
    // that the folder lacks falls through to the same 404 as an unrouted path.
    const char* path;
    int status;
    const char* body;
    const char* content_type;
  } cases[] = {
      {"/", 200, "<p>our own page</p>\n", "text/html"},
      {"/notes.txt", 200, "static notes", "text/plain"},
      {"/missing.txt", 404, "File Not Found (/missing.txt)", "text/plain"},
  };
  for (const auto& c : cases) {
    auto answer = client->Get(c.path);
    ASSERT_TRUE(answer) << c.path;
    EXPECT_EQ(answer->status, c.status) << c.path;
    EXPECT_EQ(answer->body, c.body) << c.path;
    EXPECT_EQ(answer->get_header_value("Content-Type"), c.content_type) << c.path;
  }
}

TEST(ErrorAnswers, ConversionTranscribesOtherFormatsAndLeavesNoTemporaryFile) {
  const librivox_clip clip = librivox_clip_named("0930");
  const std::string scratch = make_temp_dir("velmora-convert-");
  // A folder of its own, apart from the MP3 made below, so that whatever appears in it comes from
  // the server and the emptiness checks mean something.
  const std::string uploads = scratch + "/uploads";
  std::filesystem::create_directory(uploads);
  const std::string mp3 = scratch + "/speech.mp3";
  program_run encode;
  // Two channels matter for the diarize request at the end: the upload is stereo, and it still
  // fails because of the conversion. The ffmpeg program must be on the PATH of the test as well.
  encode.args = {"ffmpeg", "-loglevel", "error", "-i", clip.path, "-ar", "44100", "-ac", "2", mp3};
  const program_result encoded = run_captured(encode);
  ASSERT_EQ(encoded.exit_status, 0) << encoded.err;

  // TMPDIR gives the server's temporary files a folder that we can watch.
  running_server server({"--convert"}, {"TMPDIR=" + uploads}, scratch);
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const server_process& s = server.process;

  const struct {
    const char* name;
    std::string bytes;
    bool transcribed;
    // Read just for the rows that are not transcribed; the others leave it empty.
    const char* error;
  } cases[] = {
      {"mp3", read_file(mp3), true, ""},
      {"wav", read_file(clip.path), true, ""},
      {"garbage", "this is no audio at all", false, R"({"error":"FFmpeg conversion failed."})"},
      {"empty", "", false, R"({"error":"FFmpeg conversion failed."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = post_form(s, "/inference",
                            {file_part(c.bytes, std::string("upload.") + c.name),
                             form_field("response_format", "text")});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    if (c.transcribed) {
      EXPECT_EQ(answer->get_header_value("Content-Type"), "text/html; charset=utf-8");
      EXPECT_GE(word_match_ratio(words_of(clip.transcript), words_of(answer->body)), 0.7)
          << answer->body;
    } else {
      EXPECT_EQ(answer->body, c.error);
      EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
    }
    // Checked after each answer and not once at the end, so that a leftover is blamed on its own
    // case, whether the conversion worked or failed.
    EXPECT_TRUE(std::filesystem::is_empty(uploads)) << "a temporary file was left behind";
  }

  // Conversion makes every upload mono, so diarizing a converted upload cannot succeed.
  auto diarized =
      post_form(s, "/inference", {file_part(read_file(mp3)), form_field("diarize", "true")});
  ASSERT_TRUE(diarized);
  EXPECT_EQ(diarized->body, kUnreadable);
  // The message names a file in the uploads folder, so the conversion itself succeeded and it was
  // the reading of its output that failed. Without conversion the message carries no file name.
  EXPECT_NE(server_stderr(s).find("error: failed to read WAV file '" + uploads + "/"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(uploads));
}

TEST(ErrorAnswers, ConversionWithoutATemporaryFolderSaysSo) {
  const std::string scratch = make_temp_dir("velmora-convert-");
  // The folder "missing" is never created, so the temporary file cannot be made. The server must
  // start all the same: the trouble shows on the first upload, which is a valid clip.
  running_server server({"--convert"}, {"TMPDIR=" + scratch + "/missing"}, scratch);
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  auto answer = post_form(server.process, "/inference", {file_part(plain_wav())});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"error":"failed to create temporary file"})");
  EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
}

}  // namespace
