#include "engine/engine_context.h"

#include <chrono>
#include <memory>

#include "engine/decoder.h"
#include "engine/languages.h"
#include "engine/model_manifest.h"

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
  if (!check_model_resources(manifest, error)) return nullptr;
  if (!load_word_ids(manifest.dictionary, manifest.acoustic_model + "/noisedict", &ctx->ids,
                     error)) {
    return nullptr;
  }
  // The first decoder proves that the recogniser accepts the resources; later ones are made
  // when a run asks for more threads.
  if (grow_pool(&ctx->pool, 1, error) == 0) return nullptr;
  ctx->timings.load_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return ctx.release();
}

}  // namespace velmora
