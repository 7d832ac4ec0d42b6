// libFuzzer target: arbitrary bytes as an uploaded WAV image, the way the inference endpoint
// hands them to read_wav when conversion is off.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/wav_reader.h"

namespace {

// Whatever the bytes, a successful read must hold to what callers rely on.
void check_result(const std::vector<float>& samples,
                  const std::vector<std::vector<float>>& channels, bool split_channels) {
  for (float s : samples) {
    if (!(s >= -1.0f && s < 1.0f)) __builtin_trap();
  }
  if (!split_channels) {
    if (!channels.empty()) __builtin_trap();
    return;
  }
  if (channels.size() != 2) __builtin_trap();
  for (const std::vector<float>& channel : channels) {
    if (channel.size() != samples.size()) __builtin_trap();
    for (float s : channel) {
      if (!(s >= -1.0f && s < 1.0f)) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string source(reinterpret_cast<const char*>(data), size);
  for (bool split_channels : {false, true}) {
    std::vector<float> samples;
    std::vector<std::vector<float>> channels;
    if (read_wav(source, samples, channels, split_channels, true)) {
      check_result(samples, channels, split_channels);
    } else if (!samples.empty() || !channels.empty()) {
      __builtin_trap();
    }
  }
  return 0;
}
