// What a decoder holds: shared by the two ways of decoding on one (decoder.cc for whole
// utterances, live_decoding.cc for audio as it arrives), the only units besides the log sink and
// the dictionary cut that see pocketsphinx.
#ifndef VELMORA_ENGINE_POCKETSPHINX_DECODER_STATE_H_
#define VELMORA_ENGINE_POCKETSPHINX_DECODER_STATE_H_

#include <pocketsphinx/pocketsphinx.h>
#include <sphinxbase/cmd_ln.h>

#include <vector>

#include "engine/pocketsphinx/decoder.h"

namespace velmora {
namespace pocketsphinx {

// The recogniser's running cepstral mean, with the sum and the frame count it is taken from.
struct running_mean {
  std::vector<mfcc_t> mean;
  std::vector<mfcc_t> sum;
  int32 frames = 0;
};

struct decoder {
  ps_decoder_t* ps = nullptr;
  cmd_ln_t* config = nullptr;
  // Cepstra of the current utterance: frames x coefficients, and a row pointer per frame.
  std::vector<mfcc_t> cepstra;
  std::vector<mfcc_t*> rows;
  bool wide = false;  // the wide search is the current one
  bool has_wide_search = false;
  bool live = false;       // made for live decoding (decoder_setup::live)
  bool in_speech = false;  // live: an utterance is under way
  // Live: the running cepstral mean as the utterance under way began.
  running_mean mean_at_start;
  // Live: until a first utterance with words has taught the running mean, the audio since the
  // last utterance ended, to decode that first one again (live_decoding.cc).
  bool mean_learnt = false;
  bool restarted = false;       // the utterance under way began again on its own opening's mean
  int64_t speech_seen_at = -1;  // session sample at which the utterance under way was heard
  std::vector<int16_t> unsettled;
  int64_t unsettled_start = 0;  // its first sample, in the session's samples
  int64_t session_samples = 0;  // fed by the caller
  int64_t frame_shift = 0;      // frames the recogniser counted beyond the session's (the redo)
};

// The words of the utterance the recogniser last ended, from its final search. Times are
// frames of the stream, which count the frames its speech detection cut as well.
std::vector<recognised_word> recognised_words(decoder* d);

}  // namespace pocketsphinx
}  // namespace velmora

#endif  // VELMORA_ENGINE_POCKETSPHINX_DECODER_STATE_H_
