// A live session of the C interface: its decoder, the utterances that ended and the result that
// the caller collected from them.
#ifndef VELMORA_ENGINE_LIVE_SESSION_H_
#define VELMORA_ENGINE_LIVE_SESSION_H_

#include <string>
#include <vector>

#include "engine/pocketsphinx/decoder.h"
#include "engine/pocketsphinx/live_decoding.h"
#include "engine/model_manifest.h"
#include "engine/velmora.h"

namespace velmora {

struct live_result_word {
  std::string word;  // without the variant mark
  float probability = 1;
  int64_t t0 = 0;
  int64_t t1 = 0;
};

struct live_session {
  decoder_ptr decoder;
  bool failed = false;                 // the recogniser failed: every later call fails
  std::vector<utterance_words> ended;  // not collected yet
  std::vector<live_result_word> result;
  std::string result_text;
  std::string partial;  // what velmora_live_partial last handed out
};

// Loads the session's decoder on manifest's resources and begins its stream; null with a
// one-line *error when the recogniser refuses them.
live_session* begin_live_session(const model_manifest& manifest, const velmora_live_params& params,
                                 std::string* error);

// Makes the utterances that ended the session's result (words only, markers dropped).
void collect_live_result(live_session* s);

}  // namespace velmora

// The handle of the C interface.
struct velmora_live {
  velmora::live_session* rep = nullptr;
};

#endif  // VELMORA_ENGINE_LIVE_SESSION_H_
