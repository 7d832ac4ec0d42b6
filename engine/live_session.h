// A live session of the C interface: its model and decoder, the utterances that ended and the
// result that the caller collected from them.
#ifndef VELMORA_ENGINE_LIVE_SESSION_H_
#define VELMORA_ENGINE_LIVE_SESSION_H_

#include <memory>
#include <string>
#include <vector>

#include "engine/recogniser.h"
#include "engine/velmora.h"

namespace velmora {

struct live_result_word {
  std::string word;
  float probability = 1;
  int64_t t0 = 0;
  int64_t t1 = 0;
};

struct live_session {
  model_ref model;  // kept while the session lives, whatever becomes of the context
  std::unique_ptr<utterance_decoder> decoder;
  bool failed = false;                   // the recogniser failed: every later call fails
  std::vector<decoded_utterance> ended;  // not collected yet
  std::vector<live_result_word> result;
  std::string result_text;
  std::string partial;  // what velmora_live_partial last handed out
};

// Makes the session's live decoder of model and begins its stream; null with a one-line
// *error when the recogniser refuses.
live_session* begin_live_session(const model_ref& model, const velmora_live_params& params,
                                 std::string* error);

// Makes the utterances that ended the session's result (words only, markers dropped).
void collect_live_result(live_session* s);

}  // namespace velmora

// The handle of the C interface.
struct velmora_live {
  velmora::live_session* rep = nullptr;
};

#endif  // VELMORA_ENGINE_LIVE_SESSION_H_
