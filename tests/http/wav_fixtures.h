// WAV images built at test time from the LibriVox recordings.
#ifndef VELMORA_TESTS_HTTP_WAV_FIXTURES_H_
#define VELMORA_TESTS_HTTP_WAV_FIXTURES_H_

#include <cstdint>
#include <string>
#include <vector>

// The 16-bit samples of a PCM WAV file (interleaved when it has several channels); empty when
// the file is not 16-bit PCM WAV.
std::vector<int16_t> read_pcm16_samples(const std::string& path);

// A 16-bit PCM WAV image of interleaved samples.
std::string wav_image(const std::vector<int16_t>& interleaved, int channels, int sample_rate);

// A 16 kHz stereo image with left and right as its channels; the shorter is padded with
// silence.
std::string stereo_wav_image(const std::vector<int16_t>& left, const std::vector<int16_t>& right);

#endif  // VELMORA_TESTS_HTTP_WAV_FIXTURES_H_
