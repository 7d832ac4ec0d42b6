#include "engine/engine_context.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "engine/languages.h"
#include "engine/model_manifest.h"
#include "engine/recogniser_kinds.h"

namespace velmora {

engine_context* load_engine_context(const std::string& path, const velmora_context_params& params,
                                    std::string* error) {
  const auto start = std::chrono::steady_clock::now();
  model_manifest manifest;
  if (!read_model_manifest(path, &manifest, error)) return nullptr;
  auto model = std::make_shared<recogniser_model>();
  if (!find_recogniser_kind(manifest.backend)->load(manifest, model.get(), error)) return nullptr;
  model->language_id = language_id(manifest.language.c_str());
  // The C interface passes samples at one rate only.
  if (model->info.sample_rate != VELMORA_SAMPLE_RATE) {
    *error = "model file '" + path + "' names a model of " +
             std::to_string(model->info.sample_rate) + " Hz, not " +
             std::to_string(VELMORA_SAMPLE_RATE);
    return nullptr;
  }
  auto ctx = std::make_unique<engine_context>();
  ctx->params = params;
  ctx->model = std::move(model);
  ctx->results.language_id = ctx->model->language_id;
  // The decoders that the caller expects its runs to use; the first proves that the recogniser
  // accepts the resources. A run that asks for more makes them then.
  if (grow_pool(&ctx->pool, *ctx->model, static_cast<size_t>(std::max(1, params.n_decoders)),
                error) == 0) {
    return nullptr;
  }
  ctx->timings.load_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return ctx.release();
}

bool describe_model_file(const std::string& path, model_info* info, std::string* error) {
  model_manifest manifest;
  if (!parse_model_manifest(path, &manifest, error)) return false;
  *info = find_recogniser_kind(manifest.backend)->describe(manifest);
  return true;
}

}  // namespace velmora
