// The forward pass of a wav2vec2-family CTC model over one window of audio.
#ifndef VELMORA_ENGINE_WAV2VEC2_FORWARD_H_
#define VELMORA_ENGINE_WAV2VEC2_FORWARD_H_

#include <cstddef>
#include <string>
#include <vector>

#include "engine/wav2vec2/decoder.h"

namespace velmora::wav2vec2 {

// The logits of one window: count samples at the model's rate (16 kHz), floats in [-1, 1]
// (16-bit samples divided by 32768), normalised here to zero mean and unit variance when the
// model's feature extractor does so, as the model was trained: the statistics are the
// window's own, so the caller cuts long audio into windows first (at pauses; windows.h). On
// success *logits holds frames × vocab_size values, frame after frame (20 ms each for the
// base models), and *frames their count. Fails, with a reason, when the window is shorter than
// one frame or longer than the decoder's limit. Runs on the calling thread alone; the result
// does not depend on which thread or how many run side by side.
bool compute_logits(wav2vec2_decoder* decoder, const float* samples, size_t count,
                    std::vector<float>* logits, int* frames, std::string* error);

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_FORWARD_H_
