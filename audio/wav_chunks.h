// The part of a RIFF WAV image that decoding needs, apart from its metadata.
#ifndef VELMORA_AUDIO_WAV_CHUNKS_H_
#define VELMORA_AUDIO_WAV_CHUNKS_H_

#include <string>

// Copies of image's RIFF/WAVE header and of its "fmt " and "fact" chunks and its "data" chunk,
// in their order, with the RIFF size field fixed to match; every other chunk (LIST, cue, smpl,
// bext, ...) is left out, and so is everything after the data chunk. A chunk that the image
// cuts short is copied as far as it goes, its size field unchanged, and ends the copy. The
// image must start with the 12 bytes of a RIFF/WAVE header.
std::string essential_wav_chunks(const std::string& image);

#endif  // VELMORA_AUDIO_WAV_CHUNKS_H_
