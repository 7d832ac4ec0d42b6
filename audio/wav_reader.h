// Reads WAV data (an image in memory or a file) into 16 kHz mono float samples.
#ifndef VELMORA_AUDIO_WAV_READER_H_
#define VELMORA_AUDIO_WAV_READER_H_

#include <cstdint>
#include <string>
#include <vector>

// True when source is at least 12 bytes, starts with "RIFF", has "WAVE" at byte 8 and its
// RIFF size field plus 8 (in 32-bit unsigned arithmetic) equals its length.
bool is_wav_image(const std::string& source);

// True when source starts like a WAV image (at least 12 bytes, "RIFF", "WAVE" at byte 8) whose
// RIFF size field says more than is there: the file was cut short, or the field holds
// 0xFFFFFFFF, as writers that stream leave it when they cannot go back to fill it in.
bool is_cut_wav_image(const std::string& source);

// Loads source (a WAV image, or else a file path unless memory_only) into samples: mono,
// 16000 Hz, values in [-1, 1). With split_channels the input must be stereo and
// channel_samples receives the left and right channels; otherwise channel_samples is not
// touched. Returns false, with one line on standard error, when the source cannot be opened
// or is not 1 or 2 channels, 16000 Hz, 16-bit PCM; the outputs are then unchanged.
// A data chunk shorter than its header says yields the frames that are there; so, with
// memory_only, does an image cut short or with a RIFF size of 0xFFFFFFFF (is_cut_wav_image),
// as long as its format chunk is whole. A memory image's metadata chunks (LIST, cue, ...) are
// never parsed. Keeps no state; any thread.
bool read_wav(const std::string& source, std::vector<float>& samples,
              std::vector<std::vector<float>>& channel_samples, bool split_channels,
              bool memory_only);

// What read_wav_within made of its source.
enum class wav_result {
  loaded,      // the outputs hold the audio
  unreadable,  // refused as read_wav refuses it, with its message on standard error
  too_long,    // more than max_frames frames; nothing printed, outputs unchanged
};

// read_wav that takes at most max_frames frames (0 = any number). Longer audio is found out
// while reading, once frame max_frames + 1 has been decoded, whatever the header says; no
// more is decoded. Its messages quote shown_name where read_wav quotes the source: the caller
// makes a client's bytes safe for the console there (null: the source, as read_wav).
wav_result read_wav_within(const std::string& source, int64_t max_frames,
                           std::vector<float>& samples,
                           std::vector<std::vector<float>>& channel_samples, bool split_channels,
                           bool memory_only, const char* shown_name = nullptr);

#endif  // VELMORA_AUDIO_WAV_READER_H_
