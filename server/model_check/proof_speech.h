// The speech that velmora-model-check decodes with every model it proves: sentences that the
// build makes with espeak-ng from proof_speech.ssml (150 words a minute) and carries inside
// the program, so that the proof needs no file at run time and decodes the same speech
// wherever it runs. Common words, through which the search scores the language model's
// trigrams; the short pauses of punctuation inside a piece, where it tries the noise
// dictionary's fillers; and one long pause, which makes two pieces that two decoders take at
// once. Without the engine's checks of the model's files (engine/model_integrity.h) this
// speech ended the checker for three of four noise dictionaries that spell a filler with a
// speech phone, which a second of steady vowel and the shorter sentences tried did not. A
// change of the text, its speed or even a comment in the file changes what the search meets.
#ifndef VELMORA_SERVER_PROOF_SPEECH_H_
#define VELMORA_SERVER_PROOF_SPEECH_H_

#include <vector>

// The recording as the engine takes it: mono, 16 kHz, in [-1, 1). Empty when the WAV image
// that the build embedded cannot be read (it is 16-bit mono PCM at espeak-ng's rate).
std::vector<float> proof_speech();

#endif  // VELMORA_SERVER_PROOF_SPEECH_H_
