// The part of a RIFF WAV image that decoding needs, apart from its metadata.
#ifndef VELMORA_AUDIO_WAV_CHUNKS_H_
#define VELMORA_AUDIO_WAV_CHUNKS_H_

#include <string>

// A copy of image's RIFF/WAVE header with only its first "fmt " chunk, its first "fact" chunk
// and its first "data" chunk, in their order, and the RIFF size field fixed to match. Every
// other chunk (LIST, cue, smpl, bext, repeated format chunks...) is left out, and so is
// everything after the data chunk. A data chunk that the image cuts short is copied as far as
// it goes, its size field lowered to that; a format or fact chunk cut short ends the copy
// without it. So no size field in the copy points past its end. The image must start with
// the 12 bytes of a RIFF/WAVE header.
std::string essential_wav_chunks(const std::string& image);

#endif  // VELMORA_AUDIO_WAV_CHUNKS_H_
