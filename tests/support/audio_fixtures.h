// Uploads that the load and fault runs make from the LibriVox recordings at test time.
#ifndef VELMORA_TESTS_SUPPORT_AUDIO_FIXTURES_H_
#define VELMORA_TESTS_SUPPORT_AUDIO_FIXTURES_H_

#include <cstdint>
#include <string>
#include <vector>

// The samples of a 16-bit PCM WAV image with one channel; false when it is anything else.
bool mono_samples_of(const std::string& wav_image, std::vector<int16_t>& samples);

// A stereo image with the voice on one channel and silence of the same length on the other.
std::string stereo_with_voice_on(const std::vector<int16_t>& voice, bool left);

// The recording at wav_path encoded as MP3 by ffmpeg; empty when ffmpeg fails.
std::string mp3_of(const std::string& wav_path);

// Bytes that no audio reader or converter accepts: deterministic noise for a seed.
std::string garbage_bytes(size_t size, uint32_t seed);

#endif  // VELMORA_TESTS_SUPPORT_AUDIO_FIXTURES_H_
