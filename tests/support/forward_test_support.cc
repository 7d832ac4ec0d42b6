/*
 * Loads the speech model from a folder named by the environment, turns 16-bit audio into the
 * floats the forward pass takes, and decodes windows of it on several threads. Problems are
 * reported with ADD_FAILURE, which does not stop the test, so callers still get a null model or
 * empty vectors back and must check for them.
 */
#include "tests/support/forward_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "engine/voice_activity.h"
#include "engine/wav2vec2/decoder.h"
#include "engine/wav2vec2/forward.h"
#include "engine/wav2vec2/window_words.h"
#include "tests/support/wav_images.h"

using namespace velmora::wav2vec2;

std::shared_ptr<const wav2vec2_model> base_model() {
  static std::shared_ptr<const wav2vec2_model> model;
  static std::string failure;
  // A failed load is remembered as well, so later calls report the same failure without loading
  // again.
  if (!model && failure.empty()) {
    const char* folder = std::getenv("VELMORA_WAV2VEC2_MODEL");
    if (folder == nullptr || *folder == '\0') {
      failure = "VELMORA_WAV2VEC2_MODEL is not set (ctest sets it after the fetch step)";
    } else {
      std::string error;
      model = load_wav2vec2_model(folder, &error);
      if (!model) failure = std::string(folder) + ": " + error;
    }
  }
  if (!model) ADD_FAILURE() << failure;
  return model;
}

std::vector<float> float_samples(const std::vector<int16_t>& pcm) {
  std::vector<float> samples(pcm.size());
  // Maps -32768 to -1.0 and 32767 to just under 1.0.
  for (size_t i = 0; i < pcm.size(); ++i) samples[i] = pcm[i] / 32768.0f;
  return samples;
}

std::vector<float> read_clip(const std::string& path) {
  const std::vector<int16_t> pcm = read_pcm16_samples(path);
  if (pcm.empty()) ADD_FAILURE() << path << " cannot be read as 16-bit WAV";
  return float_samples(pcm);
}

std::vector<std::vector<float>> windows_at_pauses(const std::vector<int16_t>& pcm) {
  std::vector<std::vector<float>> windows;
  for (const velmora::sample_span& span : velmora::split_at_pauses(pcm.data(), pcm.size())) {
    // The end offset is exclusive: a span from 16000 to 48000 gives 32000 samples.
    windows.push_back(
        float_samples(std::vector<int16_t>(pcm.begin() + span.begin, pcm.begin() + span.end)));
  }
  return windows;
}

std::vector<std::vector<ctc_word>> transcribe_windows(
    const std::shared_ptr<const wav2vec2_model>& model,
    const std::vector<std::vector<float>>& windows, int threads, const word_decoding& decoding) {
  std::vector<std::vector<ctc_word>> words(windows.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::string error;
    // A thread that gets no decoder gives up before it claims a window, so the others still decode
    // them all; if none gets one, every entry stays empty.
    std::unique_ptr<wav2vec2_decoder> decoder = make_wav2vec2_decoder(model, 32, &error);
    if (!decoder) {
      ADD_FAILURE() << error;
      return;
    }
    decoder->decoding = decoding;
    // The atomic counter gives each index to one thread, so words[i] has a single writer and needs
    // no lock, and the results keep window order whichever thread finishes first.
    for (size_t i; (i = next++) < windows.size();) {
      if (!window_words(decoder.get(), windows[i].data(), windows[i].size(), &words[i], &error))
        ADD_FAILURE() << "window " << i << ": " << error;
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();
  return words;
}
