#include "engine/recogniser.h"

namespace velmora {

std::unique_ptr<utterance_decoder> make_decoder(const recogniser_model& model,
                                                const decoder_setup& setup, std::string* error) {
  if (model.new_decoder == nullptr) {
    *error = "the model makes no decoders";
    return nullptr;
  }
  return model.new_decoder(model.data, setup, error);
}

}  // namespace velmora
