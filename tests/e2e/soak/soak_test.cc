// Load and faults as a busy service meets them: many clients at once on two servers (one
// reading WAV uploads directly, one converting every upload with ffmpeg) with a mix of good
// uploads in every format, stereo uploads for diarization, MP3, garbage, missing parts, bad
// numbers, cut bodies and clients that hang up mid-upload, while models are reloaded. Every
// answer must be the one for its request, both servers must live through it, no temporary
// file may stay behind, and resident memory must not grow once the servers are warm.
//
// The short run is part of the ordinary test suite; scripts/soak runs the same test longer
// through VELMORA_SOAK_CLIENTS, VELMORA_SOAK_REQUESTS (per client), VELMORA_SOAK_SECONDS (a cap
// on the whole loaded phase) and VELMORA_SOAK_RELOADS.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/audio_fixtures.h"
#include "tests/support/build_kind.h"
#include "tests/support/librivox.h"
#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_files.h"
#include "tests/support/wav_images.h"

namespace {

using json = nlohmann::ordered_json;

// Clean read speech: the engine gets most of its words right, a mixed-up answer almost none.
constexpr double min_word_match = 0.5;
// How far resident memory may grow from the warm state to the end of the run.
constexpr double max_memory_growth = 0.05;
// One answer may wait behind every other client's transcription, slowly under sanitizers.
constexpr int answer_limit_s = 600;

struct soak_scale {
  int clients = 6;
  int requests_per_client = 6;
  int seconds = 600;
  int reloads = 2;
};

int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoi(text) : fallback;
}

soak_scale scale_from_environment() {
  soak_scale scale;
  scale.clients = std::max(1, env_int("VELMORA_SOAK_CLIENTS", scale.clients));
  scale.requests_per_client =
      std::max(1, env_int("VELMORA_SOAK_REQUESTS", scale.requests_per_client));
  scale.seconds = std::max(1, env_int("VELMORA_SOAK_SECONDS", scale.seconds));
  scale.reloads = std::max(0, env_int("VELMORA_SOAK_RELOADS", scale.reloads));
  return scale;
}

std::vector<std::string> folder_entries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

// The words of a transcript without the speaker labels that diarization adds.
std::vector<std::string> spoken_words(const std::string& text) {
  std::vector<std::string> words;
  for (const std::string& w : words_of(text)) {
    if (w != "speaker" && w != "v") words.push_back(w);
  }
  return words;
}

std::string match_problem(const librivox_clip& clip, const std::string& text) {
  const double ratio = word_match_ratio(words_of(clip.transcript), spoken_words(text));
  if (ratio >= min_word_match) return "";
  return "recognised '" + text + "' for '" + clip.transcript + "'";
}

// The texts of the cue lines of an SRT or WebVTT body.
std::string cue_texts(const std::string& body, std::vector<std::string>* lines = nullptr) {
  std::string joined;
  size_t start = 0;
  bool after_times = false;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    const std::string line = body.substr(start, end - start);
    if (line.find(" --> ") != std::string::npos) {
      after_times = true;
    } else if (after_times && !line.empty()) {
      joined += line + " ";
      if (lines) lines->push_back(line);
    } else {
      after_times = false;
    }
    start = end + 1;
  }
  return joined;
}

enum class server_kind { wav, convert };

// What a request must get back.
enum class expectation {
  reference,  // the answer that the same request got on its own before the load
  exact,      // the status, content type and body given in the case
  hang_up,    // the client leaves before the server can answer
};

struct soak_case {
  const char* name = "";
  server_kind server = server_kind::wav;
  int weight = 1;  // relative frequency in the mix
  std::function<std::string()> request;
  expectation expect = expectation::exact;
  int status = 200;
  std::string content_type;
  std::string body;
  // For reference answers: what makes the answer right, checked on the reference itself.
  std::function<std::string(const http_answer&)> check;
  size_t hang_up_after = 0;  // bytes sent before hanging up
  hang_up how = hang_up::fin;
};

soak_case reference_case(const char* name, server_kind server, int weight,
                         std::function<std::string()> request,
                         std::function<std::string(const http_answer&)> check) {
  soak_case c;
  c.name = name;
  c.server = server;
  c.weight = weight;
  c.request = std::move(request);
  c.expect = expectation::reference;
  c.check = std::move(check);
  return c;
}

soak_case exact_case(const char* name, server_kind server, int weight,
                     std::function<std::string()> request, int status,
                     const std::string& content_type, const std::string& body) {
  soak_case c;
  c.name = name;
  c.server = server;
  c.weight = weight;
  c.request = std::move(request);
  c.expect = expectation::exact;
  c.status = status;
  c.content_type = content_type;
  c.body = body;
  return c;
}

soak_case hang_up_case(const char* name, server_kind server, std::function<std::string()> request,
                       size_t after, hang_up how) {
  soak_case c;
  c.name = name;
  c.server = server;
  c.weight = 1;
  c.request = std::move(request);
  c.expect = expectation::hang_up;
  c.hang_up_after = after;
  c.how = how;
  return c;
}

struct recorded {
  int status = 0;
  std::string content_type;
  std::string body;
};

class soak_run {
 public:
  soak_run() {
    for (const char* suffix : {"0870", "0880", "0890", "0920", "0930"}) {
      clips_[suffix] = librivox_clip_named(suffix);
      images_[suffix] = read_file(clips_[suffix].path);
    }
    std::vector<int16_t> voice;
    if (mono_samples_of(images_["0880"], voice)) {
      stereo_left_ = stereo_with_voice_on(voice, true);
      stereo_right_ = stereo_with_voice_on(voice, false);
      voice.resize(std::min<size_t>(voice.size(), 8000));
      short_speech_ = wav_image(voice, 1, 16000);
    }
    mp3_ = mp3_of(clips_["0880"].path);
    garbage_ = garbage_bytes(6000, 7);
    build_cases();
  }

  std::vector<soak_case> cases;
  const std::string& stereo_left() const { return stereo_left_; }
  const std::string& mp3() const { return mp3_; }
  // Half a second of speech: a full transcription at little cost.
  std::string short_request() const {
    return form_request("/inference", {file_part(short_speech_, "short.wav", "audio/wav")});
  }

 private:
  form_part wav_part(const std::string& suffix) const {
    return file_part(images_.at(suffix), clips_.at(suffix).id + ".wav", "audio/wav");
  }

  std::string inference(std::vector<form_part> parts) const {
    return form_request("/inference", parts);
  }

  void build_cases() {
    const auto& clips = clips_;
    const auto json_text = [](const http_answer& a, std::string& text) -> std::string {
      const json doc = json::parse(a.body, nullptr, false);
      if (!doc.is_object() || !doc.contains("text") || !doc["text"].is_string()) return "no text";
      text = doc["text"];
      return "";
    };
    const auto content_type_is = [](const http_answer& a, const std::string& type) {
      const std::string got = header_value(a, "Content-Type");
      return got == type ? std::string() : "content type " + got;
    };
    const auto json_of = [=](const std::string& suffix) {
      return [=](const http_answer& a) {
        std::string text, problem = content_type_is(a, "application/json");
        if (problem.empty()) problem = json_text(a, text);
        return problem.empty() ? match_problem(clips.at(suffix), text) : problem;
      };
    };

    cases.push_back(reference_case(
        "wav json", server_kind::wav, 3,
        [this] {
          return inference({wav_part("0880"), field("response_format", "json")});
        },
        json_of("0880")));
    cases.push_back(reference_case(
        "wav srt from cue 6", server_kind::wav, 2,
        [this] {
          return inference(
              {wav_part("0930"), field("response_format", "srt"), field("offset_n", "5")});
        },
        [=](const http_answer& a) {
          std::string problem = content_type_is(a, "application/x-subrip");
          if (problem.empty() && a.body.compare(0, 2, "6\n") != 0) problem = "first cue not 6";
          return problem.empty() ? match_problem(clips.at("0930"), cue_texts(a.body)) : problem;
        }));
    cases.push_back(reference_case(
        "wav vtt", server_kind::wav, 2,
        [this] {
          return inference({wav_part("0890"), field("response_format", "vtt")});
        },
        [=](const http_answer& a) {
          std::string problem = content_type_is(a, "text/vtt");
          if (problem.empty() && a.body.compare(0, 8, "WEBVTT\n\n") != 0) problem = "no header";
          return problem.empty() ? match_problem(clips.at("0890"), cue_texts(a.body)) : problem;
        }));
    cases.push_back(reference_case(
        "wav verbose_json without timestamps", server_kind::wav, 2,
        [this] {
          return inference({wav_part("0870"), field("response_format", "verbose_json"),
                            field("no_timestamps", "true")});
        },
        [=](const http_answer& a) {
          std::string problem = json_of("0870")(a);
          if (problem.empty()) {
            const json document = json::parse(a.body);  // outlives the loop over its members
            for (const auto& segment : document.at("segments")) {
              if (segment.contains("start")) problem = "a segment with times";
            }
          }
          return problem;
        }));
    cases.push_back(reference_case(
        "wav text with decoding fields", server_kind::wav, 2,
        [this] {
          return inference({wav_part("0920"), field("response_format", "text"),
                            field("temperature", "0.2"), field("translate", "true"),
                            field("beam_size", "1"), field("prompt", "novel")});
        },
        [=](const http_answer& a) {
          const std::string problem = content_type_is(a, "text/html; charset=utf-8");
          return problem.empty() ? match_problem(clips.at("0920"), a.body) : problem;
        }));

    // Diarization labels each cue by the louder channel.
    const auto labelled = [=](const std::string& label) {
      return [=](const http_answer& a) {
        std::vector<std::string> lines;
        const std::string texts = cue_texts(a.body, &lines);
        if (lines.empty()) return std::string("no cues");
        for (const std::string& line : lines) {
          if (line.compare(0, label.size(), label) != 0) return "cue line '" + line + "'";
        }
        return match_problem(clips.at("0880"), texts);
      };
    };
    cases.push_back(reference_case(
        "stereo left diarized srt", server_kind::wav, 1,
        [this] {
          return inference({file_part(stereo_left_, "left.wav", "audio/wav"),
                            field("diarize", "true"), field("response_format", "srt")});
        },
        labelled("(speaker 0)")));
    cases.push_back(reference_case(
        "stereo right diarized vtt", server_kind::wav, 1,
        [this] {
          return inference({file_part(stereo_right_, "right.wav", "audio/wav"),
                            field("diarize", "y"), field("response_format", "vtt")});
        },
        labelled("<v Speaker1>")));

    cases.push_back(reference_case(
        "mp3 converted", server_kind::convert, 2,
        [this] {
          return inference(
              {file_part(mp3_, "clip.mp3", "audio/mpeg"), field("response_format", "json")});
        },
        json_of("0880")));
    cases.push_back(reference_case(
        "wav converted verbose_json", server_kind::convert, 1,
        [this] {
          return inference({wav_part("0930"), field("response_format", "verbose_json")});
        },
        json_of("0930")));

    const std::string json_type = "application/json";
    cases.push_back(exact_case(
        "garbage upload", server_kind::wav, 2,
        [this] { return inference({file_part(garbage_, "noise.wav", "")}); }, 200, json_type,
        "{\"error\":\"failed to read WAV file\"}"));
    cases.push_back(exact_case(
        "garbage upload converted", server_kind::convert, 2,
        [this] { return inference({file_part(garbage_, "noise.bin", "")}); }, 200, json_type,
        "{\"error\":\"FFmpeg conversion failed.\"}"));
    const std::string no_file = "{\"error\":\"no 'file' field in the request\"}";
    // Without a file part the other fields are not even read.
    cases.push_back(exact_case(
        "form without file", server_kind::wav, 1,
        [this] {
          return inference({field("response_format", "srt"), field("offset_n", "x")});
        },
        200, json_type, no_file));
    cases.push_back(exact_case(
        "body not multipart", server_kind::convert, 1,
        [] {
          return post_request("/inference", "application/x-www-form-urlencoded",
                              "response_format=text");
        },
        200, json_type, no_file));
    const std::string failed = "500 Internal Server Error\n";
    cases.push_back(exact_case(
        "integer field not a number", server_kind::wav, 1,
        [this] {
          return inference({wav_part("0880"), field("beam_size", "five")});
        },
        500, "text/plain", failed + "invalid stoi argument"));
    cases.push_back(exact_case(
        "integer field out of range", server_kind::convert, 1,
        [this] {
          return inference({wav_part("0880"), field("offset_t", "99999999999")});
        },
        500, "text/plain", failed + "stoi argument out of range"));
    cases.push_back(exact_case(
        "decimal field out of range", server_kind::wav, 1,
        [this] {
          return inference(
              {wav_part("0880"), field("response_format", "srt"), field("temperature", "1e40")});
        },
        500, "text/plain", failed + "stof argument out of range"));
    cases.push_back(exact_case(
        "multipart cut short", server_kind::wav, 1,
        [this] {
          const std::vector<form_part> parts = {wav_part("0890")};
          const std::string boundary = form_boundary(parts);
          std::string body = multipart_body(parts, boundary);
          body.resize(body.size() / 2);
          return post_request("/inference", "multipart/form-data; boundary=" + boundary, body);
        },
        400, "text/plain", "Invalid request"));
    const size_t half = images_.at("0870").size() / 2;
    for (const server_kind kind : {server_kind::wav, server_kind::convert}) {
      cases.push_back(hang_up_case(
          "hang-up mid-upload", kind,
          [this] {
            return inference({wav_part("0870"), field("response_format", "vtt")});
          },
          half, hang_up::fin));
      cases.push_back(hang_up_case(
          "reset mid-upload", kind, [this] { return inference({wav_part("0870")}); }, half,
          hang_up::reset));
    }
    cases.push_back(reference_case(
        "index page", server_kind::wav, 2, [] { return bodiless_request("GET", "/"); },
        [=](const http_answer& a) {
          const std::string problem = content_type_is(a, "text/html");
          if (!problem.empty()) return problem;
          return a.body.find("<h1>Velmora Server</h1>") == std::string::npos
                     ? std::string("no heading")
                     : std::string();
        }));
    cases.push_back(reference_case(
        "preflight", server_kind::convert, 2,
        [] { return bodiless_request("OPTIONS", "/inference"); },
        [](const http_answer& a) {
          if (!a.body.empty()) return std::string("a body");
          return header_value(a, "Access-Control-Allow-Origin") == "*"
                     ? std::string()
                     : std::string("no Access-Control-Allow-Origin");
        }));
    cases.push_back(exact_case(
        "reload of a missing model", server_kind::wav, 1,
        [] { return form_request("/load", {field("model", "/nonexistent/velmora/model.bin")}); },
        200, json_type, "{\"error\":\"model not found!\"}"));
  }

  std::map<std::string, librivox_clip> clips_;
  std::map<std::string, std::string> images_;
  std::string stereo_left_, stereo_right_, mp3_, garbage_, short_speech_;
};

class soak_servers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const server_kind kind : {server_kind::wav, server_kind::convert}) {
      const int i = static_cast<int>(kind);
      temp_dirs_[i] = make_temp_dir("velmora-soak-tmp-");
      ASSERT_FALSE(temp_dirs_[i].empty());
      server_options options;
      if (kind == server_kind::convert) options.args = {"--convert"};
      // The server makes its conversion files under TMPDIR: a folder of its own shows
      // whether any of them outlive their request. The allocator runs as the server sets it
      // (server/startup/malloc_bounds.h): the growth after the warm-up is measured as it
      // would be in service, whatever the machine.
      options.env = {"TMPDIR=" + temp_dirs_[i]};
      ASSERT_TRUE(start_server(options, servers_[i])) << server_stderr(servers_[i]);
    }
  }

  void TearDown() override {
    for (int i = 0; i < 2; ++i) {
      discard_server(servers_[i]);
      remove_tree(temp_dirs_[i]);
    }
  }

  server_process& server(server_kind kind) { return servers_[static_cast<int>(kind)]; }
  const std::string& temp_dir(server_kind kind) { return temp_dirs_[static_cast<int>(kind)]; }

  // Sends one case and returns what is wrong with the answer, or the empty text.
  std::string run_case(const soak_case& c, const std::map<const soak_case*, recorded>& references,
                       recorded* got_answer = nullptr) {
    const int port = server(c.server).port;
    if (c.expect == expectation::hang_up) {
      return abandon_request(port, c.request(), c.hang_up_after, c.how) ? "" : "connection refused";
    }
    const http_exchange got = exchange_request(port, c.request(), answer_limit_s);
    if (!got.connected || !got.valid || got.answers.size() != 1) return describe(got);
    const http_answer& a = got.answers[0];
    recorded r{a.status, header_value(a, "Content-Type"), a.body};
    if (got_answer) *got_answer = r;
    if (c.expect == expectation::exact) {
      if (r.status == c.status && r.content_type == c.content_type && r.body == c.body) return "";
      return "expected " + std::to_string(c.status) + " " + c.content_type + " " + c.body +
             ", got " + describe(got);
    }
    const auto known = references.find(&c);
    if (known == references.end()) {
      // Recording the reference: it must itself be right.
      if (r.status != 200) return "status " + describe(got);
      return c.check(a);
    }
    if (r.status == known->second.status && r.content_type == known->second.content_type &&
        r.body == known->second.body) {
      return "";
    }
    return "differs from its answer before the load: " + describe(got) +
           "\nwas: " + known->second.body.substr(0, 300);
  }

  server_process servers_[2];
  std::string temp_dirs_[2];
};

TEST_F(soak_servers, EveryClientGetsItsOwnAnswerAndTheServersStayWell) {
  const soak_scale scale = scale_from_environment();
  soak_run run;
  ASSERT_FALSE(run.stereo_left().empty()) << "the LibriVox clip is not 16-bit mono";
  ASSERT_FALSE(run.mp3().empty()) << "ffmpeg could not make the MP3 upload";

  // Alone first: the answer of each request before any load is what it must get under load.
  std::map<const soak_case*, recorded> references;
  for (const soak_case& c : run.cases) {
    recorded answer;
    const std::string problem = run_case(c, references, &answer);
    ASSERT_EQ(problem, "") << c.name;
    if (c.expect == expectation::reference) references[&c] = answer;
  }

  std::vector<int> draw;  // case indices, each as often as its weight
  for (size_t i = 0; i < run.cases.size(); ++i) {
    for (int w = 0; w < run.cases[i].weight; ++w) draw.push_back(static_cast<int>(i));
  }

  std::mutex failures_lock;
  std::vector<std::string> failures;
  std::map<std::string, int> sent;
  const auto load_phase = [&](int clients, int requests, int seconds, int reloads, uint32_t seed) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k) {
      threads.emplace_back([&, k] {
        std::mt19937 random(seed + static_cast<uint32_t>(k));
        for (int j = 0; j < requests && std::chrono::steady_clock::now() < deadline; ++j) {
          const soak_case& c = run.cases[draw[random() % draw.size()]];
          const std::string problem = run_case(c, references);
          ++done;
          std::lock_guard<std::mutex> hold(failures_lock);
          ++sent[c.name];
          if (!problem.empty()) failures.push_back(std::string(c.name) + ": " + problem);
        }
      });
    }
    // Reloads land in the middle of the traffic, evenly between the first and the last answer.
    threads.emplace_back([&] {
      const int total = clients * requests;
      for (int r = 0; r < reloads; ++r) {
        while (done < (r + 1) * total / (reloads + 1) &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        for (const server_kind kind : {server_kind::wav, server_kind::convert}) {
          const http_exchange got = exchange_request(
              server(kind).port, form_request("/load", {field("model", shipped_model_path())}),
              answer_limit_s);
          const bool ok = got.valid && got.answers.size() == 1 &&
                          got.answers[0].body == "Load was successful!" &&
                          header_value(got.answers[0], "Content-Type") == "application/text";
          std::lock_guard<std::mutex> hold(failures_lock);
          ++sent["model reload"];
          if (!ok) failures.push_back("model reload: " + describe(got));
        }
      }
    });
    for (std::thread& t : threads) t.join();
  };

  // Warm-up: the same mix at the same concurrency, so that every worker thread, allocator arena
  // and recogniser decoder the run will use exists before memory is measured.
  // Read after a model reload, whose freeing of the old model hands free pages back to the
  // system: both readings then find the server in the same state, whatever the last
  // requests before them were.
  const auto settled_resident_kb = [&](server_kind kind) {
    const http_exchange got = exchange_request(
        server(kind).port, form_request("/load", {field("model", shipped_model_path())}),
        answer_limit_s);
    EXPECT_TRUE(got.valid && got.answers.size() == 1 &&
                got.answers[0].body == "Load was successful!")
        << describe(got);
    return resident_kb(server(kind).pid);
  };
  // The allocator's drift slows as it runs, so a longer run warms up longer too.
  load_phase(scale.clients, std::max(3, scale.requests_per_client / 3), scale.seconds, 1, 1000);
  if (!sanitized_build()) {
    // Requests go to whichever worker thread is free, so a small warm-up leaves some of them
    // unused until later, and their first request adds their share of memory then. More
    // transcriptions at once than there are workers give every worker one now.
    const int burst = static_cast<int>(std::thread::hardware_concurrency()) + 2;
    for (const server_kind kind : {server_kind::wav, server_kind::convert}) {
      for (const http_exchange& got : exchange_together(server(kind).port, run.short_request(),
                                                        std::max(burst, 10), answer_limit_s)) {
        EXPECT_TRUE(got.valid && got.answers.size() == 1 && got.answers[0].status == 200)
            << describe(got);
      }
    }
  }
  const long warm_kb[2] = {settled_resident_kb(server_kind::wav),
                           settled_resident_kb(server_kind::convert)};
  load_phase(scale.clients, scale.requests_per_client, scale.seconds, scale.reloads, 1);
  const long end_kb[2] = {settled_resident_kb(server_kind::wav),
                          settled_resident_kb(server_kind::convert)};

  std::string summary;
  int total = 0;
  for (const auto& [name, count] : sent) {
    summary += "  " + name + ": " + std::to_string(count) + "\n";
    total += count;
  }
  std::printf("soak: %d requests from %d clients (warm-up included)\n%s", total, scale.clients,
              summary.c_str());
  for (int i = 0; i < 2; ++i) {
    std::printf("soak: %s server resident %ld kB warm, %ld kB at the end\n",
                i == 0 ? "WAV" : "converting", warm_kb[i], end_kb[i]);
  }

  std::string listed;
  for (size_t i = 0; i < failures.size() && i < 20; ++i) listed += failures[i] + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " wrong answers, the first:\n" << listed;

  for (const server_kind kind : {server_kind::wav, server_kind::convert}) {
    server_process& s = server(kind);
    ASSERT_TRUE(server_alive(s)) << "exit " << s.exit_status << " signal " << s.signal << "\n"
                                 << server_stderr(s).substr(0, 4000);
    // It still answers after all that.
    const http_exchange page = exchange_request(s.port, bodiless_request("GET", "/"), 60);
    ASSERT_TRUE(page.valid && page.answers.size() == 1) << describe(page);
    EXPECT_EQ(page.answers[0].status, 200);
    EXPECT_EQ(sanitizer_findings(s), "");
    const std::vector<std::string> left = folder_entries(temp_dir(kind));
    EXPECT_TRUE(left.empty()) << left.size() << " temporary files left, such as " << left[0];
  }
  if (!sanitized_build()) {
    // Sanitizers keep freed memory in quarantine, so only the plain build says anything here.
    for (int i = 0; i < 2; ++i) {
      ASSERT_GT(warm_kb[i], 0);
      EXPECT_LE(end_kb[i], warm_kb[i] * (1.0 + max_memory_growth))
          << "resident size grew from " << warm_kb[i] << " kB to " << end_kb[i] << " kB";
    }
  }
}

}  // namespace
