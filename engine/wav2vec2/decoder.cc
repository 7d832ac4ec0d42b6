/*
 * Sizes and allocates the scratch buffers that a window's forward pass works in. A planning step
 * checks the window and the tiles, then turns the model's configuration into a float count per
 * buffer. Making a decoder allocates from that plan, while the estimate for a decoder not yet made
 * only adds the plan up. Both therefore rest on the same arithmetic, and a buffer added to the
 * plan has to be added to the sums as well.
 */
#include "engine/wav2vec2/decoder.h"

#include <algorithm>
#include <new>

#include "engine/wav2vec2/ops/conv1d.h"

namespace velmora::wav2vec2 {

namespace {

bool allocate(size_t floats, float_buffer* buffer) {
  // Without an initialiser the floats are left unwritten, and nothrow turns a failed allocation
  // into null instead of an exception. A request for 0 floats still reserves one, but size records
  // 0.
  buffer->data.reset(new (std::nothrow) float[std::max<size_t>(floats, 1)]);
  buffer->size = buffer->data ? floats : 0;
  return buffer->data != nullptr;
}

// The floats of each scratch buffer for windows of max_samples; false with *error when the
// window is too short for one frame or a tile has no frame.
struct scratch_plan {
  size_t max_samples = 0;
  int max_frames = 0;
  std::vector<int> tile_rows;
  size_t input = 0, conv_even = 0, conv_odd = 0, features = 0, hidden = 0, qkv = 0, context = 0,
         scores = 0, ffn = 0, positional = 0;

  size_t floats() const {
    return input + conv_even + conv_odd + features + hidden + qkv + context + scores + ffn +
           positional;
  }
};

bool plan_scratch(const model_config& c, double max_window_seconds, const tile_sizes& tiles,
                  scratch_plan* plan, std::string* error) {
  // Negative lengths count as 0 and a fraction of a sample is cut off: 32 s at 16000 Hz gives
  // 512000 samples.
  plan->max_samples = static_cast<size_t>(std::max(0.0, max_window_seconds) * c.sampling_rate);
  // The test for an empty list also protects layers - 1 and back() below, which need at least one
  // convolution.
  plan->max_frames = c.conv_layers.empty() ? 0 : output_frames(c, plan->max_samples);
  if (plan->max_frames <= 0) {
    *error = "a window of " + std::to_string(max_window_seconds) +
             " s is too short for one frame of the model";
    return false;
  }
  // The forward pass advances its loops by feature_frames and ffn_rows, so a step of 0 would never
  // end.
  if (tiles.feature_frames <= 0 || tiles.attention_rows <= 0 || tiles.ffn_rows <= 0 ||
      tiles.positional_rows <= 0) {
    *error = "every tile needs at least one frame";
    return false;
  }
  // Widened first, so that the products below are computed in size_t and not in int.
  const size_t frames = static_cast<size_t>(plan->max_frames);
  const size_t h = static_cast<size_t>(c.hidden_size);

  // A tile of the last convolution's frames reads stride · (n - 1) + kernel frames of the one
  // before it, and so on back to the first.
  const size_t layers = c.conv_layers.size();
  plan->tile_rows.assign(layers, 0);
  plan->tile_rows[layers - 1] = std::min(tiles.feature_frames, plan->max_frames);
  // With stride 2 and kernel 3, a tile of 64 rows needs 2 · 63 + 3 = 129 rows from the layer
  // before.
  for (size_t l = layers - 1; l > 0; --l)
    plan->tile_rows[l - 1] =
        c.conv_layers[l].stride * (plan->tile_rows[l] - 1) + c.conv_layers[l].kernel;
  for (size_t l = 0; l < layers; ++l) {
    const size_t floats = static_cast<size_t>(plan->tile_rows[l]) * c.conv_layers[l].channels;
    // Each layer reads its predecessor's output while writing its own, so neighbours must not
    // share a buffer. Layers of equal parity can, and the largest of them sets the size.
    size_t& tile = l % 2 == 0 ? plan->conv_even : plan->conv_odd;
    tile = std::max(tile, floats);
  }
  const size_t channels = static_cast<size_t>(c.conv_layers.back().channels);
  plan->input = plan->max_samples;
  plan->features = frames * channels;
  plan->hidden = frames * h;
  // Three vectors of h floats per frame. The forward pass also borrows this buffer for outputs of
  // stacked positional convolutions and for normalised feed-forward inputs, which need at most
  // frames · h.
  plan->qkv = frames * 3 * h;
  plan->context = frames * h;
  // A tile never has more rows than the window has frames: 100 frames with tiles of 256 rows need
  // 100 · 100 floats, not 256 · 100.
  plan->scores = std::min<size_t>(tiles.attention_rows, frames) * frames;
  plan->ffn = std::min<size_t>(tiles.ffn_rows, frames) * c.intermediate_size;
  plan->positional =
      grouped_conv1d_scratch(plan->max_frames, c.hidden_size, c.num_conv_pos_embedding_groups,
                             c.pos_conv_kernel, tiles.positional_rows);
  return true;
}

}  // namespace

std::unique_ptr<wav2vec2_decoder> make_wav2vec2_decoder(std::shared_ptr<const wav2vec2_model> model,
                                                        double max_window_seconds,
                                                        std::string* error,
                                                        const tile_sizes& tiles) {
  const model_config& c = model->config;
  scratch_plan plan;
  if (!plan_scratch(c, max_window_seconds, tiles, &plan, error)) return nullptr;
  auto d = std::make_unique<wav2vec2_decoder>();
  d->tiles = tiles;
  d->max_samples = plan.max_samples;
  d->max_frames = plan.max_frames;
  d->tile_rows = plan.tile_rows;
  // The chain stops at the first failure, and the buffers already obtained are freed with d on the
  // early return.
  const bool ok = allocate(plan.input, &d->input) && allocate(plan.conv_even, &d->conv_even) &&
                  allocate(plan.conv_odd, &d->conv_odd) && allocate(plan.features, &d->features) &&
                  allocate(plan.hidden, &d->hidden) && allocate(plan.qkv, &d->qkv) &&
                  allocate(plan.context, &d->context) && allocate(plan.scores, &d->scores) &&
                  allocate(plan.ffn, &d->ffn) && allocate(plan.positional, &d->positional);
  if (!ok) {
    *error = "cannot allocate the scratch buffers for windows of " +
             std::to_string(max_window_seconds) + " s";
    return nullptr;
  }
  reset_statistics(c.conv_layers.front().channels, &d->statistics);
  // One entry per channel of the first convolution, since the forward pass fills both vectors
  // through raw pointers.
  d->norm_scale.resize(c.conv_layers.front().channels);
  d->norm_mean.resize(c.conv_layers.front().channels);
  d->model = std::move(model);
  return d;
}

size_t scratch_bytes_for(const model_config& config, double max_window_seconds,
                         const tile_sizes& tiles) {
  scratch_plan plan;
  std::string error;
  if (!plan_scratch(config, max_window_seconds, tiles, &plan, &error)) return 0;
  return plan.floats() * sizeof(float);
}

// Counts the float buffers alone, not the vectors or the group norm's statistics. As allocate
// records the requested size, the sum equals the plan's.
size_t scratch_bytes(const wav2vec2_decoder& d) {
  size_t floats = 0;
  for (const float_buffer* b : {&d.input, &d.conv_even, &d.conv_odd, &d.features, &d.hidden, &d.qkv,
                                &d.context, &d.scores, &d.ffn, &d.positional})
    floats += b->size;
  return floats * sizeof(float);
}

}  // namespace velmora::wav2vec2
