// One window through the network, top to bottom: normalised samples, the convolutional
// feature encoder (in tiles), the feature projection, the positional convolution, the
// transformer layers and the CTC head. The config's switches between the family's members are
// tested here, where a reader sees which path runs:
// - feat_extract_norm: "group" (a GroupNorm over the window after the first convolution) or
//   "layer" (a LayerNorm over each frame's channels after every convolution);
// - do_stable_layer_norm: pre-layer-norm layers with the encoder's norm after the last one, or
//   post-layer-norm layers with it before the first;
// - the positional convolution: one weight-normed convolution (wav2vec2, HuBERT) or
//   data2vec-audio's stack of plain ones, each followed by a LayerNorm without affine.
// Activations are channels-last, [frames × channels], frame after frame.
#include "engine/wav2vec2/forward.h"

#include <algorithm>
#include <cmath>

#include "engine/wav2vec2/ops/attention.h"
#include "engine/wav2vec2/ops/conv1d.h"
#include "engine/wav2vec2/ops/gelu.h"
#include "engine/wav2vec2/ops/group_norm.h"
#include "engine/wav2vec2/ops/layer_norm.h"
#include "engine/wav2vec2/ops/matmul.h"
#include "engine/wav2vec2/ops/matmul_bf16.h"

namespace velmora::wav2vec2 {

namespace {

// The feature encoder's norms have PyTorch's default epsilon, not config.layer_norm_eps.
constexpr float kFeatureNormEps = 1e-5f;
// The feature extractor's: inside the square root, over the population variance.
constexpr double kInputNormEps = 1e-7;

const float* or_null(const std::vector<float>& v) { return v.empty() ? nullptr : v.data(); }

// x' = (x - mean) / sqrt(var + 1e-7) over the window, as Wav2Vec2FeatureExtractor does when
// do_normalize is set; otherwise a copy.
void normalise_window(const float* samples, size_t count, bool normalise, float* out) {
  if (!normalise) {
    std::copy(samples, samples + count, out);
    return;
  }
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += samples[i];
  const double mean = sum / count;
  double squares = 0;
  for (size_t i = 0; i < count; ++i) squares += (samples[i] - mean) * (samples[i] - mean);
  const double inverse = 1.0 / std::sqrt(squares / count + kInputNormEps);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>((samples[i] - mean) * inverse);
}

// The convolutional feature encoder: decoder->features gets `frames` frames of the last
// convolution's channels. Computed a tile of final frames at a time, each tile through every
// layer, so that only a tile of the first layers' long outputs is ever held (the first
// convolution's whole output would be 197 MB for 30 s). Neighbouring tiles share a few input
// frames, which are computed twice.
void feature_encoder(wav2vec2_decoder* d, size_t samples, int frames) {
  const model_config& c = d->model->config;
  const std::vector<feature_conv_weights>& convs = d->model->feature_convs;
  const size_t layers = convs.size();
  const float* input = d->input.get();

  // The base models' GroupNorm averages the first convolution's output over the whole window:
  // a first pass over the window gathers its statistics (the first convolution is 0.1 % of the
  // encoder's work, so computing it twice costs nothing that shows).
  const bool group_norm = c.feat_extract_norm == conv_norm::group;
  if (group_norm) {
    const feature_conv_weights& w = convs[0];
    const int64_t first_frames = (static_cast<int64_t>(samples) - w.kernel) / w.stride + 1;
    reset_statistics(w.out_channels, &d->statistics);
    for (int64_t t0 = 0; t0 < first_frames; t0 += d->tile_rows[0]) {
      const int rows = static_cast<int>(std::min<int64_t>(d->tile_rows[0], first_frames - t0));
      conv1d(rows, 1, w.out_channels, w.kernel, w.stride, input + t0 * w.stride, w.weight.data(),
             or_null(w.bias), d->conv_even.get());
      accumulate_statistics(rows, d->conv_even.get(), &d->statistics);
    }
    group_norm_coefficients(d->statistics, w.norm_weight.data(), kFeatureNormEps,
                            d->norm_mean.data(), d->norm_scale.data());
  }

  std::vector<int64_t> begin(layers), end(layers);
  for (int a = 0; a < frames; a += d->tiles.feature_frames) {
    // The frames of every layer that final frames [a, b) read, from the last layer back.
    begin[layers - 1] = a;
    end[layers - 1] = std::min(frames, a + d->tiles.feature_frames);
    for (size_t l = layers - 1; l > 0; --l) {
      begin[l - 1] = convs[l].stride * begin[l];
      end[l - 1] = convs[l].stride * (end[l] - 1) + convs[l].kernel;
    }
    const float* in = input + convs[0].stride * begin[0];
    for (size_t l = 0; l < layers; ++l) {
      const feature_conv_weights& w = convs[l];
      const int rows = static_cast<int>(end[l] - begin[l]);
      float* out = l + 1 == layers ? d->features.get() + static_cast<size_t>(a) * w.out_channels
                   : l % 2 == 0    ? d->conv_even.get()
                                   : d->conv_odd.get();
      if (d->half != nullptr && w.in_channels > 1) {
        conv1d_bf16(rows, w.in_channels, w.out_channels, w.kernel, w.stride, in,
                    d->half->convs[l].data(), or_null(w.bias), out, &d->half_rows);
      } else {
        conv1d(rows, w.in_channels, w.out_channels, w.kernel, w.stride, in, w.weight.data(),
               or_null(w.bias), out);
      }
      if (group_norm && l == 0) {
        apply_group_norm(rows, w.out_channels, d->norm_mean.data(), d->norm_scale.data(),
                         w.norm_bias.data(), out);
      } else if (!group_norm) {
        layer_norm(rows, w.out_channels, out, w.out_channels, w.norm_weight.data(),
                   w.norm_bias.data(), kFeatureNormEps, out, w.out_channels);
      }
      gelu(static_cast<size_t>(rows) * w.out_channels, out);
      in = out;
    }
  }
}

// A linear map of the model in single precision, or on its bfloat16 copy when the decoder has
// one set.
void model_linear(wav2vec2_decoder* d, int rows, int in, int out, const_matrix x,
                  const std::vector<float>& w, const std::vector<uint16_t>* half_w,
                  const float* bias, out_matrix y, bool accumulate) {
  if (half_w != nullptr) {
    linear_bf16(rows, in, out, x, half_w->data(), bias, y, accumulate, &d->half_rows);
  } else {
    linear(rows, in, out, x, w.data(), bias, y, accumulate);
  }
}

void add_in_place(size_t n, const float* x, float* y) {
  for (size_t i = 0; i < n; ++i) y[i] += x[i];
}

}  // namespace

bool compute_logits(wav2vec2_decoder* d, const float* samples, size_t count,
                    std::vector<float>* logits, int* frames_out, std::string* error) {
  const wav2vec2_model& m = *d->model;
  const model_config& c = m.config;
  const int T = output_frames(c, count);
  if (T <= 0) {
    *error = "a window of " + std::to_string(count) + " samples is shorter than one frame (" +
             std::to_string(receptive_field(c)) + " samples)";
    return false;
  }
  if (count > d->max_samples) {
    *error = "a window of " + std::to_string(count) + " samples is longer than the decoder's " +
             std::to_string(d->max_samples);
    return false;
  }
  use_one_thread_for_matmuls();
  const int H = c.hidden_size;
  const int I = c.intermediate_size;
  const int C = c.conv_layers.back().channels;
  const float eps = static_cast<float>(c.layer_norm_eps);
  float* hidden = d->hidden.get();
  float* context = d->context.get();
  float* qkv = d->qkv.get();

  // 1. The window, normalised on its own.
  normalise_window(samples, count, c.do_normalize, d->input.get());

  // 2. Convolutional feature encoder: [T × C].
  feature_encoder(d, count, T);

  // 3. Feature projection: LayerNorm (all but some HuBERTs) and Linear(C → H).
  float* features = d->features.get();
  if (c.feat_proj_layer_norm)
    layer_norm(T, C, features, C, m.projection_norm_weight.data(), m.projection_norm_bias.data(),
               eps, features, C);
  const half_weights* half = d->half;
  model_linear(d, T, C, H, const_matrix{features, C}, m.projection_weight,
               half ? &half->projection : nullptr, m.projection_bias.data(), out_matrix{hidden, H},
               false);

  // 4. Positional embedding: GELU(conv(hidden)) added to hidden. data2vec-audio stacks plain
  // convolutions, each followed by a LayerNorm without affine; they alternate between context
  // and qkv's first columns.
  const float* position = hidden;
  for (size_t i = 0; i < m.positional_convs.size(); ++i) {
    float* out = i % 2 == 0 ? context : qkv;
    grouped_conv1d_same(T, H, c.num_conv_pos_embedding_groups, c.pos_conv_kernel, position,
                        m.positional_convs[i].weight.data(), m.positional_convs[i].bias.data(), out,
                        d->tiles.positional_rows, d->positional.get());
    if (c.family == model_family::data2vec_audio)
      layer_norm(T, H, out, H, nullptr, nullptr, kFeatureNormEps, out, H);
    gelu(static_cast<size_t>(T) * H, out);
    position = out;
  }
  add_in_place(static_cast<size_t>(T) * H, position, hidden);

  // 5. Transformer layers. Post-layer-norm (base models): the encoder's norm first, then each
  // layer normalises after its residual additions. Pre-layer-norm (do_stable_layer_norm, the
  // large ones): each layer normalises its sublayers' inputs, the encoder's norm comes last.
  const bool pre_norm = c.do_stable_layer_norm;
  if (!pre_norm)
    layer_norm(T, H, hidden, H, m.encoder_norm_weight.data(), m.encoder_norm_bias.data(), eps,
               hidden, H);
  for (size_t l = 0; l < m.layers.size(); ++l) {
    const encoder_layer_weights& layer = m.layers[l];
    const half_layer_weights* half_layer = half ? &half->layers[l] : nullptr;
    // Self-attention: hidden += out_proj(attention(q, k, v)).
    const float* attention_in = hidden;
    if (pre_norm) {
      layer_norm(T, H, hidden, H, layer.attention_norm_weight.data(),
                 layer.attention_norm_bias.data(), eps, context, H);
      attention_in = context;
    }
    model_linear(d, T, H, 3 * H, const_matrix{attention_in, H}, layer.qkv_weight,
                 half_layer ? &half_layer->qkv : nullptr, layer.qkv_bias.data(),
                 out_matrix{qkv, 3 * H}, false);
    self_attention(T, H, c.num_attention_heads, qkv, context, d->tiles.attention_rows,
                   d->scores.get());
    model_linear(d, T, H, H, const_matrix{context, H}, layer.out_weight,
                 half_layer ? &half_layer->out : nullptr, layer.out_bias.data(),
                 out_matrix{hidden, H}, true);
    if (!pre_norm)
      layer_norm(T, H, hidden, H, layer.attention_norm_weight.data(),
                 layer.attention_norm_bias.data(), eps, hidden, H);

    // Feed-forward, frame-local, a tile of frames at a time:
    // hidden += output_dense(GELU(intermediate_dense(x))).
    for (int t0 = 0; t0 < T; t0 += d->tiles.ffn_rows) {
      const int rows = std::min(d->tiles.ffn_rows, T - t0);
      float* h = hidden + static_cast<size_t>(t0) * H;
      const float* ffn_in = h;
      if (pre_norm) {
        layer_norm(rows, H, h, H, layer.final_norm_weight.data(), layer.final_norm_bias.data(), eps,
                   qkv, H);
        ffn_in = qkv;
      }
      model_linear(d, rows, H, I, const_matrix{ffn_in, H}, layer.ffn_in_weight,
                   half_layer ? &half_layer->ffn_in : nullptr, nullptr, out_matrix{d->ffn.get(), I},
                   false);
      bias_gelu(rows, I, layer.ffn_in_bias.data(), d->ffn.get(), I);
      model_linear(d, rows, I, H, const_matrix{d->ffn.get(), I}, layer.ffn_out_weight,
                   half_layer ? &half_layer->ffn_out : nullptr, layer.ffn_out_bias.data(),
                   out_matrix{h, H}, true);
      if (!pre_norm)
        layer_norm(rows, H, h, H, layer.final_norm_weight.data(), layer.final_norm_bias.data(), eps,
                   h, H);
    }
  }
  if (pre_norm)
    layer_norm(T, H, hidden, H, m.encoder_norm_weight.data(), m.encoder_norm_bias.data(), eps,
               hidden, H);

  // 6. CTC head: Linear(H → vocabulary) on every frame.
  logits->resize(static_cast<size_t>(T) * c.vocab_size);
  model_linear(d, T, H, c.vocab_size, const_matrix{hidden, H}, m.head_weight,
               half ? &half->head : nullptr, m.head_bias.data(),
               out_matrix{logits->data(), c.vocab_size}, false);
  *frames_out = T;
  return true;
}

}  // namespace velmora::wav2vec2
