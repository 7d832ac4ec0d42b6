#include "engine/recogniser.h"

namespace velmora {

int32_t spelled_word_id(const std::string& text) {
  // 32-bit FNV-1a, folded to 30 bits: stable across builds and machines, unlike std::hash.
  uint32_t h = 2166136261u;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return static_cast<int32_t>((h ^ (h >> 30)) & (static_cast<uint32_t>(kSpelledEot) - 1));
}

std::unique_ptr<utterance_decoder> make_decoder(const recogniser_model& model,
                                                const decoder_setup& setup, std::string* error) {
  if (model.new_decoder == nullptr) {
    *error = "the model makes no decoders";
    return nullptr;
  }
  return model.new_decoder(model.data, setup, error);
}

}  // namespace velmora
