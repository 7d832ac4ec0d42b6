// What the forward pass's tests on the real model share: the model that the fixture step
// fetched (its snapshot folder in VELMORA_WAV2VEC2_MODEL), loaded once per test program, and
// audio as the forward pass takes it.
#ifndef VELMORA_TESTS_SUPPORT_FORWARD_TEST_SUPPORT_H_
#define VELMORA_TESTS_SUPPORT_FORWARD_TEST_SUPPORT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/wav2vec2/ctc_greedy.h"
#include "engine/wav2vec2/decoder.h"
#include "engine/wav2vec2/model.h"

// facebook/wav2vec2-base-960h, loaded on first use; null (with a test failure saying why) when
// the variable is unset or the folder does not load.
std::shared_ptr<const velmora::wav2vec2::wav2vec2_model> base_model();

// 16-bit samples as the forward pass takes them, divided by 32768.
std::vector<float> float_samples(const std::vector<int16_t>& pcm);

// The samples of a 16 kHz mono 16-bit WAV file as floats; empty (with a test failure) when it
// cannot be read.
std::vector<float> read_clip(const std::string& path);

// Windows of pcm cut at its pauses by the engine's speech detection, each as floats.
std::vector<std::vector<float>> windows_at_pauses(const std::vector<int16_t>& pcm);

// The words of each window, decoded on `threads` threads side by side, each with a decoder of
// its own over the same model and with the same decoding setting (greedy unless given); in
// window order whatever the thread count.
std::vector<std::vector<velmora::wav2vec2::ctc_word>> transcribe_windows(
    const std::shared_ptr<const velmora::wav2vec2::wav2vec2_model>& model,
    const std::vector<std::vector<float>>& windows, int threads,
    const velmora::wav2vec2::word_decoding& decoding = {});

#endif  // VELMORA_TESTS_SUPPORT_FORWARD_TEST_SUPPORT_H_
