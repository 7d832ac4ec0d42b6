/*
 * Keeps the engine occupied with a long transcription on a second thread while short requests are
 * timed against the same server. The long job is posted first and awaited through the server's
 * output; the probes then run one after another and return their problems as text, empty when all
 * went well.
 */
#include "tests/support/busy_engine.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "tests/support/librivox.h"
#include "tests/support/raw_connection.h"
#include "tests/support/wav_images.h"

// Appends to transcript without clearing it, and puts a space after each clip, the last one
// included.
std::string joined_speech(int rounds, std::string& transcript) {
  std::vector<int16_t> samples;
  for (int r = 0; r < rounds; ++r) {
    for (const librivox_clip& clip : librivox_clips()) {
      const std::vector<int16_t> clip_samples = read_pcm16_samples(clip.path);
      samples.insert(samples.end(), clip_samples.begin(), clip_samples.end());
      transcript += clip.transcript + " ";
    }
  }
  return wav_image(samples, 1, 16000);
}

std::string short_speech() {
  std::vector<int16_t> samples = read_pcm16_samples(librivox_clip_named("0880").path);
  // The minimum matters: resize alone would pad a shorter clip with zeros.
  samples.resize(std::min<size_t>(samples.size(), 16000));
  return wav_image(samples, 1, 16000);
}

// The new thread uses job by reference, so job must stay alive and in place until its answer is
// ready. The request is complete before the thread starts.
void post_long_transcription(int port, long_transcription& job) {
  std::vector<form_part> parts = {
      file_part(joined_speech(job.rounds, job.transcript), job.filename, "audio/wav")};
  if (job.streamed) parts.push_back(field("stream", "true"));
  job.request = form_request("/inference", parts);
  if (!job.request_id.empty())
    job.request = with_header(job.request, "X-Request-Id: " + job.request_id);
  job.answer = std::async(std::launch::async, [port, &job] {
    return exchange_request(port, job.request, job.limit_s);
  });
}

// On false the request may still be in flight, so job must be kept then too.
bool start_long_transcription(const server_process& server, long_transcription& job) {
  post_long_transcription(server.port, job);
  return wait_for_output(server, "Running velmora inference on " + job.filename, false,
                         job.limit_s);
}

std::string run_quick_probes(int port, const std::vector<quick_probe>& probes) {
  std::string problems;
  for (const quick_probe& probe : probes) {
    const auto start = std::chrono::steady_clock::now();
    const http_exchange got = exchange_request(port, probe.request, 30);
    const double took = seconds_since(start);
    const http_answer a = only_answer(got);
    // A null needle asks for the exact body; otherwise containing the needle is enough.
    const bool body_right =
        probe.needle ? a.body.find(probe.needle) != std::string::npos : a.body == probe.body;
    if (a.status != 200 || header_value(a, "Content-Type") != probe.content_type || !body_right) {
      problems += std::string(probe.name) + ": " + describe(got) + "\n";
    }
    // Checked apart from the content, so one probe can add two lines.
    if (took >= quick_answer_s) {
      problems += std::string(probe.name) + ": took " + std::to_string(took) + " s\n";
    }
  }
  return problems;
}
