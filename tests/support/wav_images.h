// WAV images built and taken apart at test time, for uploads made from the LibriVox recordings.
#ifndef VELMORA_TESTS_SUPPORT_WAV_IMAGES_H_
#define VELMORA_TESTS_SUPPORT_WAV_IMAGES_H_

#include <cstdint>
#include <string>
#include <vector>

// The interleaved samples and channel count of a 16-bit PCM WAV image; false when it is
// anything else. A data chunk shorter than its size field gives the samples it holds.
bool pcm16_samples_of(const std::string& wav_image, std::vector<int16_t>& interleaved,
                      int& channels);

// The samples of the 16-bit PCM WAV file at path (interleaved when it has several channels);
// empty when the file is not 16-bit PCM WAV.
std::vector<int16_t> read_pcm16_samples(const std::string& path);

// A 16-bit PCM WAV image of interleaved samples.
std::string wav_image(const std::vector<int16_t>& interleaved, int channels, int sample_rate);

// A 16 kHz stereo image with left and right as its channels; the shorter is padded with
// silence.
std::string stereo_wav_image(const std::vector<int16_t>& left, const std::vector<int16_t>& right);

#endif  // VELMORA_TESTS_SUPPORT_WAV_IMAGES_H_
