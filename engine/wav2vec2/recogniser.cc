#include "engine/wav2vec2/recogniser.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/pocketsphinx/recogniser_log.h"
#include "engine/wav2vec2/half_weights.h"
#include "engine/wav2vec2/live_decoder.h"
#include "engine/wav2vec2/model_config.h"
#include "engine/wav2vec2/model_folder.h"
#include "engine/wav2vec2/ops/matmul.h"
#include "engine/wav2vec2/ops/matmul_bf16.h"
#include "engine/wav2vec2/window_decoding.h"
#include "engine/wav2vec2/word_lm.h"

namespace velmora::wav2vec2 {

namespace {

constexpr const char* kName = "wav2vec2";
// The manifest key of the folder, for a manifest that names one (a model folder named directly
// stands for such a manifest).
constexpr const char* kFolderKey = "model_folder";
const char* const kResourceKeys[] = {kFolderKey, nullptr};
// Neither config.json nor the other files say the language; the family's CTC models on the hub
// that this engine runs are English.
constexpr const char* kLanguage = "en";

// Memory a decoder holds besides its scratch, an allowance: the utterance's samples and the
// window's logits (2 MB for 30 s), oneDNN's own buffers and the thread's malloc arena.
// bench/wav2vec2 measured 443 MB resident at one decoder and 515 MB at four (the join's
// windows, most shorter than 30 s), 24 MB a decoder; the scratch of a 32 s window is 49 MiB.
constexpr int64_t kDecoderOverheadBytes = int64_t{16} << 20;
// The most decoders of a context: each is single-threaded, so more than the cores of a large
// machine gain nothing, and at 50 MB each sixteen stay below a gigabyte.
constexpr int kMaxDecoders = 16;

// The word 3-gram that scores the beam search of a wide request (utterance_start::wide), as
// Debian's pocketsphinx-en-us installs it. Without it a wide request decodes greedily.
constexpr const char* kWordModelPath = "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin";

// What a loaded model's decoders share: the network, and the word model of the beam search,
// read once for all the model's decoders at the first wide request rather than at load: it
// reads in 0.025 s but keeps 37.6 MB resident (a tenth of base-960h's weights), which a server
// that never asks for the search need not pay.
struct served_model {
  std::shared_ptr<const wav2vec2_model> network;
  mutable std::once_flag word_model_once;
  mutable std::shared_ptr<const word_lm> word_model;  // null until read, or when it did not read
  // The bfloat16 copy that live partials run on (half_weights.h), made at the first live
  // session: 179 MB for the base models, which a server without live sessions need not pay.
  // Null where the processor lacks bfloat16 products: partials run in single precision there.
  mutable std::once_flag half_once;
  mutable std::shared_ptr<const half_weights> half;

  std::shared_ptr<const half_weights> half_precision() const {
    std::call_once(half_once, [this] {
      if (fast_bf16_products()) half = make_half_weights(*network);
    });
    return half;
  }

  // The word model, read on the first call from whichever decoder's thread makes it; null when
  // the file is missing or does not read (then the search is not run).
  std::shared_ptr<const word_lm> words() const {
    std::call_once(word_model_once, [this] {
      // sphinxbase reads it and logs as it does for pocketsphinx: into the engine's sink, quiet
      // but for debug runs.
      pocketsphinx::quiet_recogniser_log();
      std::string error;
      word_model = load_word_lm(kWordModelPath, &error);
    });
    return word_model;
  }
};

const char* version() { return matmul_library_version(); }

std::string folder_of(const model_manifest& manifest) {
  const auto found = manifest.resources.find(kFolderKey);
  return found == manifest.resources.end() ? std::string() : found->second;
}

bool folder_model(const std::string& path, model_manifest* manifest) {
  if (!looks_like_model_folder(path)) return false;
  manifest->backend = kName;
  manifest->language = kLanguage;
  manifest->resources.clear();
  manifest->resources[kFolderKey] = path;
  return true;
}

int64_t rounded_to_mib(int64_t bytes) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  return (bytes + kMiB - 1) / kMiB * kMiB;
}

model_info info_of(const model_config& config) {
  model_info info;
  info.kind = kName;
  info.sample_rate = config.sampling_rate;
  info.decoder_bytes = rounded_to_mib(
      static_cast<int64_t>(scratch_bytes_for(config, kMaxWindowSeconds)) + kDecoderOverheadBytes);
  info.shares_weights = true;
  info.weights_bytes = rounded_to_mib(static_cast<int64_t>(expected_weight_bytes(config)));
  info.max_decoders = kMaxDecoders;
  info.live = live_behaviour::redecoded_window;
  info.max_utterance_ms = kMaxUtteranceMs;
  info.tokens = token_meaning::spelled;
  info.eot = kSpelledEot;
  return info;
}

// From the configuration files alone; a folder whose files do not read is described as the
// family's base model (its load fails and names the problem).
model_info describe(const model_manifest& manifest) {
  model_config config;
  std::string error;
  if (!read_model_config(folder_of(manifest), &config, &error) || config.conv_layers.empty()) {
    config = model_config();
    config.conv_layers = {{512, 10, 5}, {512, 3, 2}, {512, 3, 2}, {512, 3, 2},
                          {512, 3, 2},  {512, 2, 2}, {512, 2, 2}};
  }
  return info_of(config);
}

bool check(const model_manifest& manifest, std::string* error) {
  const std::string folder = folder_of(manifest);
  model_folder_files files;
  model_config config;
  if (!check_model_folder(folder, &files, error) || !read_model_config(folder, &config, error)) {
    *error = "model folder '" + folder + "': " + *error;
    return false;
  }
  return true;
}

// A decoder of whole utterances: the samples of the utterance kept until finish, then decoded
// as one window (the engine's pieces are at most kMaxUtteranceMs), normalised on its own.
// A wide request (utterance_start::wide) is decoded by the prefix beam search with the word
// model, at its tuned defaults, when the word model reads; greedily otherwise.
class whole_decoder final : public utterance_decoder {
 public:
  whole_decoder(std::unique_ptr<wav2vec2_decoder> d, std::shared_ptr<const served_model> served)
      : d_(std::move(d)), served_(std::move(served)) {}

  bool start(const utterance_start& how) override {
    how_ = how;
    samples_.clear();
    word_decoding decoding;
    if (how.wide) {
      decoding.word_model = served_->words();
      if (decoding.word_model) decoding.method = ctc_decoding::beam_search;
    }
    d_->decoding = std::move(decoding);
    return true;
  }

  bool feed(const float* samples, size_t n_samples, std::vector<decoded_utterance>*) override {
    if (samples != nullptr) append_clean_samples(samples, n_samples, &samples_);
    return true;
  }

  bool finish(std::vector<decoded_utterance>* ended) override {
    // The forward pass cannot be stopped midway: a pause or an abort waits for at most the one
    // window under way (about two seconds of one core for 30 s).
    if (how_.should_stop && how_.should_stop()) return false;
    decoded_utterance words;
    std::string error;
    const bool ok = decode_window(d_.get(), samples_.data(), samples_.size(), 0, &words, &error);
    std::vector<float>().swap(samples_);
    if (!ok) return false;
    ended->push_back(std::move(words));
    return true;
  }

  std::string hypothesis() override { return std::string(); }

 private:
  std::unique_ptr<wav2vec2_decoder> d_;
  std::shared_ptr<const served_model> served_;
  utterance_start how_;
  std::vector<float> samples_;
};

std::unique_ptr<utterance_decoder> new_decoder(const std::shared_ptr<const void>& data,
                                               const decoder_setup& setup, std::string* error) {
  auto served = std::static_pointer_cast<const served_model>(data);
  std::unique_ptr<wav2vec2_decoder> d =
      make_wav2vec2_decoder(served->network, kMaxWindowSeconds, error);
  if (!d) return nullptr;
  // Live sessions decode greedily: they ask for no wide search.
  if (setup.live) {
    return make_live_decoder(std::move(d), served->half_precision(), setup.end_silence_ms);
  }
  return std::make_unique<whole_decoder>(std::move(d), std::move(served));
}

bool load(const model_manifest& manifest, recogniser_model* out, std::string* error) {
  const std::string folder = folder_of(manifest);
  std::shared_ptr<const wav2vec2_model> model = load_wav2vec2_model(folder, error);
  if (!model) {
    *error = "model folder '" + folder + "': " + *error;
    return false;
  }
  out->info = info_of(model->config);
  // What the weights came to, rather than what the configuration implies (the same for the
  // models this engine runs).
  out->info.weights_bytes = rounded_to_mib(static_cast<int64_t>(model->weight_bytes));
  auto served = std::make_shared<served_model>();
  served->network = std::move(model);
  out->data = std::move(served);
  out->new_decoder = new_decoder;
  return true;
}

// The forward pass logs nothing of its own.
void show_log(bool) {}

}  // namespace

const recogniser_kind kind = {kName,    version, kResourceKeys, folder_model,
                              describe, check,   load,          show_log};

std::shared_ptr<const wav2vec2_model> network_of(const recogniser_model& model) {
  if (model.info.kind != kName || model.new_decoder != new_decoder) return nullptr;
  return std::static_pointer_cast<const served_model>(model.data)->network;
}

}  // namespace velmora::wav2vec2
