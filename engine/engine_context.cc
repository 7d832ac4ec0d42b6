#include "engine/engine_context.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "engine/pocketsphinx/decoder.h"
#include "engine/pocketsphinx/dictionary_cut.h"
#include "engine/languages.h"
#include "engine/model_manifest.h"
#include "engine/private_file.h"

namespace velmora {

engine_context* load_engine_context(const std::string& path, const velmora_context_params& params,
                                    std::string* error) {
  const auto start = std::chrono::steady_clock::now();
  model_manifest manifest;
  if (!read_model_manifest(path, &manifest, error)) return nullptr;
  auto ctx = std::make_unique<engine_context>();
  ctx->params = params;
  ctx->language_id = language_id(manifest.language.c_str());
  ctx->results.language_id = ctx->language_id;
  ctx->pool.manifest = manifest;
  // Token ids stay those of the whole dictionary; the decoders load only the part that the
  // language model can reach. Both read the dictionary, independently: side by side, they
  // take the time of the longer (the cut, which reads the language model too).
  std::string ids_error;
  bool ids_read = false;
  auto read_ids = [&] {
    try {
      ids_read = load_word_ids(manifest.dictionary, manifest.acoustic_model + "/noisedict",
                               &ctx->ids, &ids_error);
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
    cut_made = cut_dictionary(manifest.dictionary, manifest.language_model, &cut, error);
  } catch (...) {
    cut_failure = std::current_exception();  // once the reader is joined
  }
  if (ids_reader.joinable()) ids_reader.join();
  if (cut_failure) std::rethrow_exception(cut_failure);
  if (!ids_read) {
    *error = ids_error;
    return nullptr;
  }
  if (!cut_made) return nullptr;
  // The decoders read it from a file of the context's own.
  if (cut.kept > 0 && cut.kept < cut.total) {
    if (!write_private_file(cut.text, private_file_kind::any, &ctx->pool.dictionary, error)) {
      return nullptr;
    }
    ctx->pool.manifest.dictionary = ctx->pool.dictionary.path;
  }
  // The decoders that the caller expects its runs to use; the first proves that the recogniser
  // accepts the resources. A run that asks for more makes them then.
  if (grow_pool(&ctx->pool, static_cast<size_t>(std::max(1, params.n_decoders)), error) == 0) {
    return nullptr;
  }
  ctx->timings.load_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return ctx.release();
}

}  // namespace velmora
