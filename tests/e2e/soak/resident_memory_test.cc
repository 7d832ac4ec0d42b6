// Resident memory of a server over repeated long transcriptions: after the last one it must be
// within 10% of what it was after the first. Transcriptions that wait at the same time run on
// blocking threads of their own, each of which allocates from its own malloc arena: what a
// long transcription leaves in its thread's arena must not add up over threads and requests.
//
// The short form runs in make test: a one-minute join of the LibriVox clips, once and then
// three more times, each on a new connection, on a server with one decoder thread (the smaller
// the models' share of the server, the plainer the memory a request leaves behind).
// scripts/soak runs the long form through VELMORA_MEMORY_MINUTES, VELMORA_MEMORY_ROUNDS
// (rounds of clients after the first transcription), VELMORA_MEMORY_CLIENTS (clients at once
// in a round) and VELMORA_MEMORY_THREADS (0 = the server's default).
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/librivox.h"
#include "tests/support/server_process.h"
#include "tests/support/wav_images.h"

namespace {

constexpr double max_growth = 0.10;

int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoi(text) : fallback;
}

// The clips one after another with half a second of silence after each, over and over until
// the recording is at least minutes long; *transcript gets the words spoken.
std::string long_recording(int minutes, std::string* transcript) {
  const std::vector<librivox_clip> clips = librivox_clips();
  std::vector<int16_t> samples;
  const size_t wanted = static_cast<size_t>(minutes) * 60 * 16000;
  while (samples.size() < wanted && !clips.empty()) {
    for (const librivox_clip& clip : clips) {
      const std::vector<int16_t> s = read_pcm16_samples(clip.path);
      samples.insert(samples.end(), s.begin(), s.end());
      samples.insert(samples.end(), 8000, 0);
      *transcript += clip.transcript + " ";
    }
  }
  return wav_image(samples, 1, 16000);
}

TEST(ResidentMemory, RepeatedLongTranscriptionsLeaveNothingBehind) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "sanitizers keep freed memory in quarantine";
#endif
  const int minutes = std::max(1, env_int("VELMORA_MEMORY_MINUTES", 1));
  const int rounds = std::max(1, env_int("VELMORA_MEMORY_ROUNDS", 3));
  const int clients = std::max(1, env_int("VELMORA_MEMORY_CLIENTS", 1));
  const int threads = env_int("VELMORA_MEMORY_THREADS", 1);
  std::string transcript;
  const std::string upload = long_recording(minutes, &transcript);
  ASSERT_FALSE(transcript.empty()) << "the LibriVox recordings are missing";

  server_options options;
  if (threads > 0) options.args = {"-t", std::to_string(threads)};
  server_process server;
  ASSERT_TRUE(start_server(options, server)) << server_stderr(server);

  // One client's transcription on a connection of its own; false when it failed.
  const auto transcribe = [&]() {
    httplib::Client client(server.host, server.port);
    client.set_keep_alive(true);
    client.set_read_timeout(1800, 0);
    client.set_write_timeout(600, 0);
    auto answer = client.Post("/inference", {{"file", upload, "long.wav", "audio/wav"},
                                             {"response_format", "text", "", ""}});
    if (!answer || answer->status != 200) return false;
    if (word_match_ratio(words_of(transcript), words_of(answer->body)) < 0.5) return false;
    // The server reads the next request on a connection only after the previous one's
    // request and answer are gone, so once this is answered nothing of the upload is in use.
    auto page = client.Get("/");
    return page && page->status == 200;
  };
  const auto report = [&](const char* when) {
    const long kb = resident_kb(server.pid);
    std::printf("resident memory: %ld kB %s (%d minutes each)\n", kb, when, minutes);
    return kb;
  };

  ASSERT_TRUE(transcribe());
  const long first = report("after the first transcription");
  long last = first;
  for (int round = 1; round <= rounds; ++round) {
    std::vector<int> transcribed(clients, 0);
    std::vector<std::thread> threads_of_round;
    for (int c = 0; c < clients; ++c) {
      threads_of_round.emplace_back([&, c] { transcribed[c] = transcribe(); });
    }
    for (std::thread& t : threads_of_round) t.join();
    for (int c = 0; c < clients; ++c) EXPECT_TRUE(transcribed[c]) << "client " << c;
    last = report(("after round " + std::to_string(round) + " of " + std::to_string(clients) +
                   " clients at once")
                      .c_str());
  }
  EXPECT_TRUE(server_alive(server)) << server_stderr(server);
  discard_server(server);
  ASSERT_GT(first, 0);
  EXPECT_LE(last, first * (1.0 + max_growth))
      << "resident size grew from " << first << " kB after the first transcription to " << last
      << " kB after the last";
}

}  // namespace
