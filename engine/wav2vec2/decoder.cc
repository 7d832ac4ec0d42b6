#include "engine/wav2vec2/decoder.h"

#include <algorithm>
#include <new>

#include "engine/wav2vec2/ops/conv1d.h"

namespace velmora::wav2vec2 {

namespace {

bool allocate(size_t floats, float_buffer* buffer) {
  buffer->data.reset(new (std::nothrow) float[std::max<size_t>(floats, 1)]);
  buffer->size = buffer->data ? floats : 0;
  return buffer->data != nullptr;
}

}  // namespace

std::unique_ptr<wav2vec2_decoder> make_wav2vec2_decoder(std::shared_ptr<const wav2vec2_model> model,
                                                        double max_window_seconds,
                                                        std::string* error,
                                                        const tile_sizes& tiles) {
  const model_config& c = model->config;
  auto d = std::make_unique<wav2vec2_decoder>();
  d->tiles = tiles;
  d->max_samples = static_cast<size_t>(std::max(0.0, max_window_seconds) * c.sampling_rate);
  d->max_frames = output_frames(c, d->max_samples);
  if (d->max_frames <= 0) {
    *error = "a window of " + std::to_string(max_window_seconds) +
             " s is too short for one frame of the model";
    return nullptr;
  }
  if (tiles.feature_frames <= 0 || tiles.attention_rows <= 0 || tiles.ffn_rows <= 0 ||
      tiles.positional_rows <= 0) {
    *error = "every tile needs at least one frame";
    return nullptr;
  }
  const size_t frames = static_cast<size_t>(d->max_frames);
  const size_t h = static_cast<size_t>(c.hidden_size);

  // A tile of the last convolution's frames reads stride · (n - 1) + kernel frames of the one
  // before it, and so on back to the first.
  const size_t layers = c.conv_layers.size();
  d->tile_rows.assign(layers, 0);
  d->tile_rows[layers - 1] = std::min(tiles.feature_frames, d->max_frames);
  for (size_t l = layers - 1; l > 0; --l)
    d->tile_rows[l - 1] = c.conv_layers[l].stride * (d->tile_rows[l] - 1) + c.conv_layers[l].kernel;
  size_t even = 0, odd = 0;
  for (size_t l = 0; l < layers; ++l) {
    const size_t floats = static_cast<size_t>(d->tile_rows[l]) * c.conv_layers[l].channels;
    (l % 2 == 0 ? even : odd) = std::max(l % 2 == 0 ? even : odd, floats);
  }
  const int channels = c.conv_layers.back().channels;
  const size_t attention_rows = std::min<size_t>(tiles.attention_rows, frames);
  const size_t ffn_rows = std::min<size_t>(tiles.ffn_rows, frames);
  const bool ok =
      allocate(d->max_samples, &d->input) && allocate(even, &d->conv_even) &&
      allocate(odd, &d->conv_odd) && allocate(frames * channels, &d->features) &&
      allocate(frames * h, &d->hidden) && allocate(frames * 3 * h, &d->qkv) &&
      allocate(frames * h, &d->context) && allocate(attention_rows * frames, &d->scores) &&
      allocate(ffn_rows * c.intermediate_size, &d->ffn) &&
      allocate(grouped_conv1d_scratch(d->max_frames, c.hidden_size, c.num_conv_pos_embedding_groups,
                                      c.pos_conv_kernel, tiles.positional_rows),
               &d->positional);
  if (!ok) {
    *error = "cannot allocate the scratch buffers for windows of " +
             std::to_string(max_window_seconds) + " s";
    return nullptr;
  }
  reset_statistics(c.conv_layers.front().channels, &d->statistics);
  d->norm_scale.resize(c.conv_layers.front().channels);
  d->norm_mean.resize(c.conv_layers.front().channels);
  d->model = std::move(model);
  return d;
}

size_t scratch_bytes(const wav2vec2_decoder& d) {
  size_t floats = 0;
  for (const float_buffer* b : {&d.input, &d.conv_even, &d.conv_odd, &d.features, &d.hidden, &d.qkv,
                                &d.context, &d.scores, &d.ffn, &d.positional})
    floats += b->size;
  return floats * sizeof(float);
}

}  // namespace velmora::wav2vec2
