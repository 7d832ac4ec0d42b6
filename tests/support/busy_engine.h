// A busy engine and the routes that must not wait for it: real speech long enough to keep a
// transcription running for a while, and probes of the small routes timed meanwhile.
#ifndef VELMORA_TESTS_SUPPORT_BUSY_ENGINE_H_
#define VELMORA_TESTS_SUPPORT_BUSY_ENGINE_H_

#include <future>
#include <string>
#include <vector>

#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"

// The small routes must answer "within a second" however busy the engine is.
constexpr double quick_answer_s = 1.0;

// The five LibriVox clips one after another, rounds times (about 25 s of speech a round); adds
// what they say to transcript.
std::string joined_speech(int rounds, std::string& transcript);

// The first second of a clip: a whole transcription at little cost.
std::string short_speech();

// Speech posted in the background, which keeps the engine busy for a while.
struct long_transcription {
  int rounds = 2;                     // of joined_speech
  std::string filename = "long.wav";  // the server names it when the run begins
  int limit_s = 900;                  // it may wait behind others, slowly under sanitizers
  bool streamed = false;              // posted with stream=true
  std::string request_id;             // sent as X-Request-Id; empty: none
  std::string transcript;             // what the answer should say
  std::string request;
  std::future<http_exchange> answer;
};

// Posts job's request; job.answer then holds what comes back.
void post_long_transcription(int port, long_transcription& job);

// Posts job's request and returns once the server has begun to run it.
bool start_long_transcription(const server_process& server, long_transcription& job);

// A request whose answer must come within quick_answer_s while the engine is busy.
struct quick_probe {
  const char* name;
  std::string request;
  std::string content_type;
  std::string body;  // the exact body, unless checked by needle
  const char* needle = nullptr;
};

// Runs each probe and returns what was wrong, one line each; empty when all were right.
std::string run_quick_probes(int port, const std::vector<quick_probe>& probes);

#endif  // VELMORA_TESTS_SUPPORT_BUSY_ENGINE_H_
