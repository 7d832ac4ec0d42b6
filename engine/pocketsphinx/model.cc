#include "engine/pocketsphinx/model.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/pocketsphinx/dictionary_cut.h"
#include "engine/pocketsphinx/live_decoding.h"
#include "engine/pocketsphinx/recogniser_log.h"
#include "engine/pocketsphinx/samples.h"

namespace velmora {
namespace pocketsphinx {
namespace {

constexpr const char* kName = "pocketsphinx";

// A decoder as the seam sees it: the recogniser's decoder, and in whole mode the samples of the
// utterance, which its front end reads at once in finish (the cepstral mean is the whole
// utterance's, see decode_utterance).
class seam_decoder final : public utterance_decoder {
 public:
  seam_decoder(std::shared_ptr<const model_data> model, decoder_ptr d, bool live)
      : model_(std::move(model)), d_(std::move(d)), live_(live) {}

  bool start(const utterance_start& how) override {
    how_ = how;
    pcm_.clear();
    if (!live_) return true;
    return start_live(d_.get());
  }

  bool feed(const float* samples, size_t n_samples,
            std::vector<decoded_utterance>* ended) override {
    if (n_samples == 0 || samples == nullptr) return true;
    if (!live_) {
      const std::vector<int16_t> pcm =
          to_pcm16(samples, n_samples, how_.position + static_cast<int64_t>(pcm_.size()));
      pcm_.insert(pcm_.end(), pcm.begin(), pcm.end());
      return true;
    }
    // Each piece of a live stream takes the dither from the start of the sequence.
    const std::vector<int16_t> pcm = to_pcm16(samples, n_samples);
    std::vector<utterance_words> heard;
    const bool ok = feed_live(d_.get(), pcm.data(), pcm.size(), &heard);
    for (const utterance_words& words : heard) ended->push_back(decoded_words(words, model_->ids));
    return ok;
  }

  bool finish(std::vector<decoded_utterance>* ended) override {
    std::vector<utterance_words> heard;
    if (live_) {
      const bool ok = finish_live(d_.get(), &heard);
      for (const utterance_words& words : heard) {
        ended->push_back(decoded_words(words, model_->ids));
      }
      return ok;
    }
    std::vector<recognised_word> words;
    const bool ok = decode_utterance(d_.get(), pcm_.data(), pcm_.size(), search_width{how_.wide},
                                     how_.should_stop, &words);
    std::vector<int16_t>().swap(pcm_);
    if (ok) ended->push_back(decoded_words(words, model_->ids));
    return ok;
  }

  std::string hypothesis() override { return live_ ? live_partial(d_.get()) : std::string(); }

 private:
  std::shared_ptr<const model_data> model_;
  decoder_ptr d_;
  bool live_ = false;
  utterance_start how_;
  std::vector<int16_t> pcm_;  // whole mode: the utterance so far
};

std::unique_ptr<utterance_decoder> new_decoder(const std::shared_ptr<const void>& data,
                                               const velmora::decoder_setup& setup,
                                               std::string* error) {
  auto model = std::static_pointer_cast<const model_data>(data);
  pocketsphinx::decoder_setup own;
  own.live = setup.live;
  own.end_silence_frames = setup.end_silence_ms / 10;
  decoder_ptr d = create_decoder(model->files, own, error);
  if (!d) return nullptr;
  return std::make_unique<seam_decoder>(std::move(model), std::move(d), setup.live);
}

model_info describe(const model_manifest&) {
  model_info info;
  info.kind = kName;
  info.sample_rate = 16000;
  // Measured on Debian's en-us model: about 79 MB resident once loaded, a few MB more while it
  // decodes long pieces (create_decoder).
  info.decoder_bytes = int64_t{80} << 20;
  info.shares_weights = false;
  info.weights_bytes = 0;
  // Each decoder holding its own copy of the model, their number is capped.
  info.max_decoders = 8;
  info.live = live_behaviour::incremental;
  info.max_utterance_ms = 0;
  info.tokens = token_meaning::dictionary;
  return info;
}

bool load(const model_manifest& manifest, recogniser_model* out, std::string* error) {
  auto model = std::make_shared<model_data>();
  model->files = files_of(manifest);
  const model_files& files = model->files;
  // Token ids stay those of the whole dictionary; the decoders load only the part that the
  // language model can reach. Both read the dictionary, independently: side by side, they
  // take the time of the longer (the cut, which reads the language model too).
  std::string ids_error;
  bool ids_read = false;
  auto read_ids = [&] {
    try {
      ids_read = load_word_ids(files.dictionary, files.acoustic_model + "/noisedict", &model->ids,
                               &ids_error);
    } catch (const std::exception& e) {
      ids_error = std::string("cannot read the dictionary: ") + e.what();
    }
  };
  std::thread ids_reader;
  try {
    ids_reader = std::thread(read_ids);
  } catch (const std::system_error&) {
    read_ids();  // no thread to be had: one after the other
  }
  dictionary_cut cut;
  bool cut_made = false;
  std::exception_ptr cut_failure;
  try {
    cut_made = cut_dictionary(files.dictionary, files.language_model, &cut, error);
  } catch (...) {
    cut_failure = std::current_exception();  // once the reader is joined
  }
  if (ids_reader.joinable()) ids_reader.join();
  if (cut_failure) std::rethrow_exception(cut_failure);
  if (!ids_read) {
    *error = ids_error;
    return false;
  }
  if (!cut_made) return false;
  // The decoders read it from a file of the model's own.
  if (cut.kept > 0 && cut.kept < cut.total) {
    if (!write_private_file(cut.text, private_file_kind::any, &model->dictionary, error)) {
      return false;
    }
    model->files.dictionary = model->dictionary.path;
  }
  out->info = describe(manifest);
  out->info.eot = model->ids.eot;
  out->data = std::move(model);
  out->new_decoder = new_decoder;
  return true;
}

}  // namespace

const recogniser_kind kind = {kName,    recogniser_version, kResourceKeys, nullptr,
                              describe, check_model_files,  load,          show_recogniser_log};

std::shared_ptr<const model_data> data_of(const recogniser_model& model) {
  if (model.info.kind != kName || model.new_decoder != new_decoder) return nullptr;
  return std::static_pointer_cast<const model_data>(model.data);
}

decoded_utterance decoded_words(const std::vector<recognised_word>& words, const word_ids& ids) {
  decoded_utterance out;
  out.reserve(words.size());
  for (const recognised_word& w : words) {
    decoded_word d;
    d.text = base_word(w.word);
    d.id = word_id(ids, w.word);
    d.special = d.id >= ids.eot;
    d.t0 = w.t0;
    d.t1 = w.t1;
    d.log_posterior = w.log_posterior;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace pocketsphinx
}  // namespace velmora
