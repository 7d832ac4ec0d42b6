// Tiny made-up models of every config switch, written as model folders at test time and run
// through the loader and the forward pass, against a direct implementation of what
// transformers computes (PyTorch's weight layout, [channels][frames] activations, double): the
// group- and layer-normed feature encoders, post- and pre-layer-norm encoders, HuBERT without
// the projection's norm, data2vec-audio's stacked positional convolutions, the three
// spellings of the positional weight, F16 and BF16 weights, and the loader's refusals. Small
// tiles make every tile boundary of the forward pass show.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "engine/wav2vec2/decoder.h"
#include "engine/wav2vec2/forward.h"
#include "engine/wav2vec2/model.h"
#include "tests/support/safetensors_writer.h"
#include "tests/support/temp_files.h"

using namespace velmora::wav2vec2;

namespace {

// Where each spelling takes effect: weight_g_v keeps the names make_weights uses, parametrizations
// is a pure renaming in file_name, and folded makes write_model replace g and v by their product.
// A data2vec-audio variant has no weight_g to look up, so folded must not be combined with it.
enum class positional_spelling { weight_g_v, parametrizations, folded };

// The defaults describe the base model, so a variant names just what differs. The test table fills
// the fields by position, so a new field belongs at the end; inserting one earlier would shift the
// values after it.
struct variant {
  std::string name;
  std::string model_type = "wav2vec2";
  std::string feat_extract_norm = "group";
  bool conv_bias = false;
  bool stable_layer_norm = false;
  bool projection_norm = true;  // HuBERT's feat_proj_layer_norm
  positional_spelling spelling = positional_spelling::weight_g_v;
  bool gamma_beta = false;  // LayerNorms under the legacy names
  std::string dtype = "F32";
};

// The dimensions of every tiny model.
constexpr int kConvChannels = 8, kHidden = 16, kHeads = 2, kIntermediate = 24, kLayers = 2;
// kHidden must stay divisible by both kGroups (16 / 4 = 4 channels a group) and kHeads (16 / 2 = 8
// channels a head). The even kernel here and the odd kData2vecKernel take different paths: only
// the even one yields a surplus frame that has to be dropped.
constexpr int kVocab = 8, kPositionalKernel = 8, kGroups = 4;
constexpr int kData2vecLayers = 2, kData2vecKernel = 5;
// config_json repeats these kernels and strides as literals, and the tests' frame counts (299,
// 149, 74) and the 30-sample receptive field follow from them, so all of these change together.
const int kConvKernels[] = {10, 3, 2};
const int kConvStrides[] = {5, 2, 2};

bool is_data2vec(const variant& v) { return v.model_type == "data2vec-audio"; }
std::string prefix_of(const variant& v) {
  return v.model_type == "hubert" ? "hubert." : is_data2vec(v) ? "data2vec_audio." : "wav2vec2.";
}

// Values are row-major with the last dimension running fastest, and their number is the product of
// the shape.
struct tensor {
  std::vector<int64_t> shape;
  std::vector<float> values;
};
using weights = std::map<std::string, tensor>;

// The model's parameters under their transformers names, as the file will hold them.
weights make_weights(const variant& v, uint32_t seed) {
  // A fixed seed gives the same weights for the same variant on every call, which the folded case
  // relies on to get its g and v back. The draws are sequential, so adding or moving a tensor
  // changes the values of those after it.
  std::mt19937 generator(seed);
  weights w;
  auto add = [&](const std::string& name, std::vector<int64_t> shape, float centre, float spread) {
    size_t n = 1;
    for (int64_t d : shape) n *= d;
    std::uniform_real_distribution<float> uniform(centre - spread, centre + spread);
    tensor t{shape, std::vector<float>(n)};
    for (float& x : t.values) x = uniform(generator);
    w[name] = t;
  };
  // Scales lie between 0.7 and 1.3 and biases between -0.2 and 0.2: far enough from 1 and 0 that
  // leaving out a norm's parameters would show in the logits.
  auto norm = [&](const std::string& name, int64_t size) {
    add(name + ".weight", {size}, 1.0f, 0.3f);
    add(name + ".bias", {size}, 0.0f, 0.2f);
  };
  // The spread shrinks with the square root of the inputs so that activations keep their size
  // whatever the width: 16 inputs give 1.5 / 4 = 0.375, and a sum of 16 products with
  // unit-variance inputs then has a variance of about 0.75.
  auto dense = [&](const std::string& name, int64_t out, int64_t in) {
    add(name + ".weight", {out, in}, 0.0f, 1.5f / std::sqrt(static_cast<float>(in)));
    add(name + ".bias", {out}, 0.0f, 0.5f);
  };
  const std::string p = prefix_of(v);
  int in = 1;
  for (int i = 0; i < 3; ++i) {
    const std::string c = p + "feature_extractor.conv_layers." + std::to_string(i);
    // The same scaling as in dense, with each output summing in · kernel products: 10 for the
    // first layer, 8 · 3 = 24 for the second.
    add(c + ".conv.weight", {kConvChannels, in, kConvKernels[i]}, 0.0f,
        1.5f / std::sqrt(static_cast<float>(in * kConvKernels[i])));
    if (v.conv_bias) add(c + ".conv.bias", {kConvChannels}, 0.0f, 0.3f);
    // With "group" only the first layer has a norm; with "layer" each of the three has one.
    // reference_logits looks the names up under the same condition.
    if (v.feat_extract_norm == "layer" || i == 0) norm(c + ".layer_norm", kConvChannels);
    in = kConvChannels;
  }
  if (v.projection_norm) norm(p + "feature_projection.layer_norm", kConvChannels);
  dense(p + "feature_projection.projection", kHidden, kConvChannels);
  // Each output channel of a grouped convolution sees only its own group's inputs, so the weight's
  // second dimension is 16 / 4 = 4, not 16.
  const int ig = kHidden / kGroups;
  if (is_data2vec(v)) {
    for (int i = 0; i < kData2vecLayers; ++i) {
      const std::string c = p + "encoder.pos_conv_embed.layers." + std::to_string(i) + ".conv";
      add(c + ".weight", {kHidden, ig, kData2vecKernel}, 0.0f, 0.4f);
      add(c + ".bias", {kHidden}, 0.0f, 0.3f);
    }
  } else {
    const std::string c = p + "encoder.pos_conv_embed.conv";
    // One magnitude per tap of the kernel, hence the shape [1, 1, 8]. The range 0.5 to 1.5 keeps
    // them positive.
    add(c + ".weight_g", {1, 1, kPositionalKernel}, 1.0f, 0.5f);
    add(c + ".weight_v", {kHidden, ig, kPositionalKernel}, 0.0f, 1.0f);
    add(c + ".bias", {kHidden}, 0.0f, 0.3f);
  }
  norm(p + "encoder.layer_norm", kHidden);
  for (int l = 0; l < kLayers; ++l) {
    const std::string layer = p + "encoder.layers." + std::to_string(l);
    for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"})
      dense(layer + ".attention." + proj, kHidden, kHidden);
    norm(layer + ".layer_norm", kHidden);
    dense(layer + ".feed_forward.intermediate_dense", kIntermediate, kHidden);
    dense(layer + ".feed_forward.output_dense", kHidden, kIntermediate);
    norm(layer + ".final_layer_norm", kHidden);
  }
  dense("lm_head", kVocab, kHidden);
  add(p + "masked_spec_embed", {kHidden}, 0.0f, 1.0f);  // training only: left unread
  return w;
}

// The weight that weight_g and weight_v stand for (PyTorch's weight_norm over dim 2).
std::vector<double> folded_positional(const weights& w, const std::string& conv) {
  const std::vector<float>& g = w.at(conv + ".weight_g").values;
  const std::vector<float>& v = w.at(conv + ".weight_v").values;
  std::vector<double> folded(v.size());
  // weight_v is laid out as [16][4][8], so 16 · 4 = 64 values share a tap, and r * 8 + j steps
  // through them for tap j.
  const int rows = kHidden * (kHidden / kGroups);
  for (int j = 0; j < kPositionalKernel; ++j) {
    // The norm is taken per tap, over the output and input channels together. Each tap of v is
    // scaled to unit length and then multiplied by its g: with g[j] = 1.2 the folded tap has a
    // norm of 1.2.
    double squares = 0;
    for (int r = 0; r < rows; ++r)
      squares += double(v[r * kPositionalKernel + j]) * v[r * kPositionalKernel + j];
    for (int r = 0; r < rows; ++r)
      folded[r * kPositionalKernel + j] = g[j] * v[r * kPositionalKernel + j] / std::sqrt(squares);
  }
  return folded;
}

// ---- The direct implementation, over [channels][frames] as PyTorch holds activations. ----
using matrix = std::vector<std::vector<double>>;  // [channels][frames]

// The exact form with erf, not the tanh approximation: gelu(1) = 0.5 · (1 + 0.6827) = 0.841.
double gelu(double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }

// Slides the kernel without flipping it, as PyTorch does. A null bias starts the sums at zero, and
// the weight is read as [out][in / groups][kernel]. The padded input has to be at least one kernel
// long.
matrix conv(const matrix& x, const std::vector<double>& w, const std::vector<float>* bias, int out,
            int kernel, int stride, int pad, int groups) {
  const int in = static_cast<int>(x.size()), frames = static_cast<int>(x[0].size());
  // The division rounds down, so samples left over after the last full kernel are ignored: 1500
  // samples with kernel 10 and stride 5 give 1490 / 5 + 1 = 299 frames.
  const int frames_out = (frames + 2 * pad - kernel) / stride + 1;
  // og maps an output channel to its group. With 16 channels in and out and 4 groups, output 5 is
  // in group 5 / 4 = 1 and reads input channels 4 to 7.
  const int ig = in / groups, og = out / groups;
  matrix y(out, std::vector<double>(frames_out));
  for (int o = 0; o < out; ++o)
    for (int t = 0; t < frames_out; ++t) {
      double sum = bias ? (*bias)[o] : 0.0;
      for (int c = 0; c < ig; ++c)
        for (int j = 0; j < kernel; ++j) {
          // Position in the unpadded input. Positions before the start or past the end stand for
          // zero padding and add nothing to the sum, so they are skipped.
          const int s = t * stride + j - pad;
          if (s >= 0 && s < frames)
            sum += w[(static_cast<size_t>(o) * ig + c) * kernel + j] * x[(o / og) * ig + c][s];
        }
      y[o][t] = sum;
    }
  return y;
}

// LayerNorm over the channels of every frame; weight and bias null for none.
void layer_norm_frames(matrix* x, const std::vector<float>* weight, const std::vector<float>* bias,
                       double eps) {
  const size_t channels = x->size(), frames = (*x)[0].size();
  for (size_t t = 0; t < frames; ++t) {
    // The variance divides by the number of channels, not by one less, and eps is added inside the
    // square root. Each frame is normalised independently of the others.
    double mean = 0, var = 0;
    for (size_t c = 0; c < channels; ++c) mean += (*x)[c][t] / channels;
    for (size_t c = 0; c < channels; ++c)
      var += ((*x)[c][t] - mean) * ((*x)[c][t] - mean) / channels;
    // Mean and variance are complete before the first value is overwritten. The bias is read
    // whenever weight is given, so the two must be null together or not at all.
    for (size_t c = 0; c < channels; ++c) {
      double n = ((*x)[c][t] - mean) / std::sqrt(var + eps);
      (*x)[c][t] = weight ? n * (*weight)[c] + (*bias)[c] : n;
    }
  }
}

// Applies the layer to each frame separately. The output width comes from the bias and the input
// width from x, so x must have as many channels as the weight has columns.
matrix dense(const matrix& x, const weights& w, const std::string& name) {
  const std::vector<float>& m = w.at(name + ".weight").values;
  const std::vector<float>& b = w.at(name + ".bias").values;
  const size_t in = x.size(), frames = x[0].size(), out = b.size();
  matrix y(out, std::vector<double>(frames));
  for (size_t o = 0; o < out; ++o)
    for (size_t t = 0; t < frames; ++t) {
      double sum = b[o];
      for (size_t i = 0; i < in; ++i) sum += m[o * in + i] * x[i][t];
      y[o][t] = sum;
    }
  return y;
}

std::vector<double> as_double(const std::vector<float>& v) { return {v.begin(), v.end()}; }

// Each head works on its own run of 8 channels of q, k and v: head 0 on channels 0 to 7, head 1 on
// 8 to 15. No mask is applied, so each frame attends to all frames, itself included.
matrix attention(const matrix& x, const weights& w, const std::string& a) {
  const matrix q = dense(x, w, a + ".q_proj"), k = dense(x, w, a + ".k_proj"),
               v = dense(x, w, a + ".v_proj");
  const int frames = static_cast<int>(x[0].size()), d = kHidden / kHeads;
  matrix context(kHidden, std::vector<double>(frames));
  for (int h = 0; h < kHeads; ++h)
    for (int t = 0; t < frames; ++t) {
      std::vector<double> p(frames);
      // top tracks the largest score of the row. Subtracting it before exp makes the largest term
      // exp(0) = 1, so nothing overflows and sum is at least 1, while the ratios p[s] / sum stay
      // the same.
      double top = -1e300, sum = 0;
      for (int s = 0; s < frames; ++s) {
        double dot = 0;
        // The scaling by the square root of the head's width, here 8, is applied to each product
        // instead of to the finished sum, which comes to the same.
        for (int i = 0; i < d; ++i) dot += q[h * d + i][t] / std::sqrt(double(d)) * k[h * d + i][s];
        top = std::fmax(top, p[s] = dot);
      }
      for (int s = 0; s < frames; ++s) sum += (p[s] = std::exp(p[s] - top));
      for (int i = 0; i < d; ++i) {
        double value = 0;
        for (int s = 0; s < frames; ++s) value += p[s] / sum * v[h * d + i][s];
        context[h * d + i][t] = value;
      }
    }
  return dense(context, w, a + ".out_proj");
}

matrix feed_forward(const matrix& x, const weights& w, const std::string& f) {
  matrix inner = dense(x, w, f + ".intermediate_dense");
  for (auto& row : inner)
    for (double& value : row) value = gelu(value);
  return dense(inner, w, f + ".output_dense");
}

// Adds y into x in place, for the residual connections. y needs at least x's channels and frames.
void add(matrix* x, const matrix& y) {
  for (size_t c = 0; c < x->size(); ++c)
    for (size_t t = 0; t < (*x)[c].size(); ++t) (*x)[c][t] += y[c][t];
}

// Logits [frames][vocab] of Wav2Vec2ForCTC (and its relatives) for the samples.
std::vector<std::vector<double>> reference_logits(const variant& v, const weights& w,
                                                  const std::vector<float>& samples) {
  const std::string p = prefix_of(v);
  const double eps = 1e-5;
  // The feature extractor's normalisation.
  double mean = 0, var = 0;
  // Statistics over the whole input, with the variance divided by the sample count. This is the
  // reference's side of the do_normalize flag that write_model puts into preprocessor_config.json.
  for (float s : samples) mean += s / double(samples.size());
  for (float s : samples) var += (s - mean) * (s - mean) / double(samples.size());
  matrix x(1, std::vector<double>(samples.size()));
  // The 1e-7 sits inside the root and keeps a constant input, whose variance is zero, from
  // dividing by zero.
  for (size_t i = 0; i < samples.size(); ++i) x[0][i] = (samples[i] - mean) / std::sqrt(var + 1e-7);
  // The convolutional feature encoder.
  for (int i = 0; i < 3; ++i) {
    const std::string c = p + "feature_extractor.conv_layers." + std::to_string(i);
    const std::vector<float>* bias = v.conv_bias ? &w.at(c + ".conv.bias").values : nullptr;
    // No padding and a single group, so the frames shrink from layer to layer: 1500 samples become
    // 299, 149 and then 74 frames.
    x = conv(x, as_double(w.at(c + ".conv.weight").values), bias, kConvChannels, kConvKernels[i],
             kConvStrides[i], 0, 1);
    if (v.feat_extract_norm == "layer") {
      layer_norm_frames(&x, &w.at(c + ".layer_norm.weight").values,
                        &w.at(c + ".layer_norm.bias").values, eps);
    } else if (i == 0) {  // GroupNorm, one group per channel: over the frames
      // Mean and variance run over time, so every output value depends on the whole input. The
      // per-frame LayerNorm of the other branch has no such reach, which is why both kinds are
      // compared under small tiles.
      for (int ch = 0; ch < kConvChannels; ++ch) {
        double m = 0, s = 0;
        for (double value : x[ch]) m += value / x[ch].size();
        for (double value : x[ch]) s += (value - m) * (value - m) / x[ch].size();
        for (double& value : x[ch])
          value = (value - m) / std::sqrt(s + eps) * w.at(c + ".layer_norm.weight").values[ch] +
                  w.at(c + ".layer_norm.bias").values[ch];
      }
    }
    // The activation follows the norm where there is one, and in "group" mode it directly follows
    // the convolution in the second and third layers.
    for (auto& row : x)
      for (double& value : row) value = gelu(value);
  }
  // Feature projection.
  if (v.projection_norm)
    layer_norm_frames(&x, &w.at(p + "feature_projection.layer_norm.weight").values,
                      &w.at(p + "feature_projection.layer_norm.bias").values, eps);
  matrix h = dense(x, w, p + "feature_projection.projection");
  // Positional embedding.
  matrix position = h;
  if (is_data2vec(v)) {
    for (int i = 0; i < kData2vecLayers; ++i) {
      const std::string c = p + "encoder.pos_conv_embed.layers." + std::to_string(i) + ".conv";
      // Each convolution feeds the next, and the original h stays aside for the sum below. With
      // kernel 5 and padding 2 the length is kept: 74 + 4 - 5 + 1 = 74.
      position = conv(position, as_double(w.at(c + ".weight").values), &w.at(c + ".bias").values,
                      kHidden, kData2vecKernel, 1, kData2vecKernel / 2, kGroups);
      // This norm has no learned parameters, so make_weights writes none for it and both pointers
      // are null.
      layer_norm_frames(&position, nullptr, nullptr, eps);
      for (auto& row : position)
        for (double& value : row) value = gelu(value);
    }
  } else {
    const std::string c = p + "encoder.pos_conv_embed.conv";
    // Kernel 8 with padding 4 turns 74 frames into 74 + 8 - 8 + 1 = 75, and the last one is
    // removed below so that the result lines up with h.
    position = conv(h, folded_positional(w, c), &w.at(c + ".bias").values, kHidden,
                    kPositionalKernel, 1, kPositionalKernel / 2, kGroups);
    for (auto& row : position) {
      row.pop_back();  // SamePad: an even kernel gives one frame too many
      for (double& value : row) value = gelu(value);
    }
  }
  add(&h, position);
  auto norm = [&](matrix* m, const std::string& name) {
    layer_norm_frames(m, &w.at(name + ".weight").values, &w.at(name + ".bias").values, eps);
  };
  // The same encoder.layer_norm tensor is used at one of two places: before the first layer for
  // post-layer-norm models, after the last layer for pre-layer-norm ones.
  if (!v.stable_layer_norm) norm(&h, p + "encoder.layer_norm");
  for (int l = 0; l < kLayers; ++l) {
    const std::string layer = p + "encoder.layers." + std::to_string(l);
    if (v.stable_layer_norm) {
      // Pre-layer-norm: a copy is normalised and fed to the sublayer, and h itself carries the
      // unnormalised residual on. n is taken anew after the attention so that the feed-forward
      // part sees its result.
      matrix n = h;
      norm(&n, layer + ".layer_norm");
      add(&h, attention(n, w, layer + ".attention"));
      n = h;
      norm(&n, layer + ".final_layer_norm");
      add(&h, feed_forward(n, w, layer + ".feed_forward"));
    } else {
      // Post-layer-norm: the sublayer's result is complete before add changes h, so the residual
      // is the sublayer's own input, and the norm then applies to the sum.
      add(&h, attention(h, w, layer + ".attention"));
      norm(&h, layer + ".layer_norm");
      add(&h, feed_forward(h, w, layer + ".feed_forward"));
      norm(&h, layer + ".final_layer_norm");
    }
  }
  if (v.stable_layer_norm) norm(&h, p + "encoder.layer_norm");
  const matrix logits = dense(h, w, "lm_head");
  // Turns [vocab][frames] into [frames][vocab], the order in which the test indexes the decoder's
  // logits.
  std::vector<std::vector<double>> by_frame(logits[0].size(), std::vector<double>(kVocab));
  for (int i = 0; i < kVocab; ++i)
    for (size_t t = 0; t < logits[i].size(); ++t) by_frame[t][i] = logits[i][t];
  return by_frame;
}

// ---- Writing a variant as a model folder. ----

float half_to_float(uint16_t h) {
  // One sign bit, 5 exponent bits and 10 mantissa bits. 0x3C00 has exponent 15 and mantissa 0, so
  // it gives 1024 · 2^(15 - 25) = 1. Exponent 0 marks zero and the subnormals, which lack the
  // implicit 1024. Only finite values are expected here.
  const int exponent = (h >> 10) & 31, mantissa = h & 1023;
  const float magnitude = exponent == 0 ? std::ldexp(float(mantissa), -24)
                                        : std::ldexp(float(mantissa + 1024), exponent - 25);
  return h & 0x8000 ? -magnitude : magnitude;
}

// What the file's bytes of this dtype hold, read back as floats.
std::vector<float> stored_values(const std::string& dtype, const std::vector<float>& values,
                                 std::string* bytes) {
  if (dtype == "F32") {
    *bytes = f32_bytes(values);
    return values;
  }
  *bytes = dtype == "F16" ? f16_bytes(values) : bf16_bytes(values);
  // Decoding the bytes instead of keeping the originals gives the reference the rounded weights,
  // so the comparison measures the forward pass and not the loss of precision in the file.
  std::vector<float> stored(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    uint16_t h;
    std::memcpy(&h, bytes->data() + 2 * i, 2);
    if (dtype == "F16") {
      stored[i] = half_to_float(h);
    } else {
      // A BF16 value is the upper half of a float's bits: 0x3F80 becomes 0x3F800000, which is 1.0.
      const uint32_t bits = static_cast<uint32_t>(h) << 16;
      std::memcpy(&stored[i], &bits, 4);
    }
  }
  return stored;
}

std::string config_json(const variant& v) {
  nlohmann::json c = {{"model_type", v.model_type},
                      {"architectures", {"Wav2Vec2ForCTC"}},
                      {"conv_dim", {kConvChannels, kConvChannels, kConvChannels}},
                      {"conv_kernel", {10, 3, 2}},
                      {"conv_stride", {5, 2, 2}},
                      {"conv_bias", v.conv_bias},
                      {"hidden_size", kHidden},
                      {"num_hidden_layers", kLayers},
                      {"num_attention_heads", kHeads},
                      {"intermediate_size", kIntermediate},
                      {"num_conv_pos_embedding_groups", kGroups},
                      {"vocab_size", kVocab},
                      {"pad_token_id", 0},
                      {"layer_norm_eps", 1e-5}};
  // num_conv_pos_embeddings changes its meaning with the model type: the number of stacked
  // convolutions for data2vec-audio, the kernel's width otherwise. The norm switches are not
  // written for data2vec-audio, so there the variant's fields steer only the weights and the
  // reference.
  if (is_data2vec(v)) {
    c["num_conv_pos_embeddings"] = kData2vecLayers;
    c["conv_pos_kernel_size"] = kData2vecKernel;
  } else {
    c["num_conv_pos_embeddings"] = kPositionalKernel;
    c["feat_extract_norm"] = v.feat_extract_norm;
    c["do_stable_layer_norm"] = v.stable_layer_norm;
  }
  // Only HuBERT configs carry this switch. For another model type, projection_norm = false would
  // leave the tensors out without the config saying so.
  if (v.model_type == "hubert") c["feat_proj_layer_norm"] = v.projection_norm;
  return c.dump(2);
}

// The name the file uses for a parameter under this variant's spellings.
std::string file_name(const variant& v, const std::string& name) {
  auto ends = [&](const std::string& s) {
    return name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  // Only the end of the name changes; ".weight_g" and ".weight_v" are 9 characters long. The
  // convolution's bias keeps its name.
  if (v.spelling == positional_spelling::parametrizations) {
    if (ends(".weight_g"))
      return name.substr(0, name.size() - 9) + ".parametrizations.weight.original0";
    if (ends(".weight_v"))
      return name.substr(0, name.size() - 9) + ".parametrizations.weight.original1";
  }
  // The layer norms are the only parameters with "norm" in their names, so dense and convolution
  // weights keep theirs.
  if (v.gamma_beta && name.find("norm") != std::string::npos) {
    if (ends(".weight")) return name.substr(0, name.size() - 7) + ".gamma";
    if (ends(".bias")) return name.substr(0, name.size() - 5) + ".beta";
  }
  return name;
}

// Writes the folder; *w becomes the values the file holds (rounded for F16 and BF16).
// edit may change the tensors before they are written.
void write_model(const std::string& folder, const variant& v, weights* w,
                 void (*edit)(std::vector<tensor_spec>*) = nullptr) {
  // A failed ASSERT leaves only this function, not the calling test, which goes on to its own
  // checks.
  ASSERT_TRUE(write_file(folder + "/config.json", config_json(v)));
  ASSERT_TRUE(write_file(
      folder + "/vocab.json",
      R"({"<pad>": 0, "<s>": 1, "</s>": 2, "<unk>": 3, "|": 4, "E": 5, "T": 6, "A": 7})"));
  ASSERT_TRUE(write_file(folder + "/preprocessor_config.json",
                         R"({"do_normalize": true, "feature_size": 1, "padding_value": 0.0,)"
                         R"( "return_attention_mask": false, "sampling_rate": 16000})"));
  // Runs before the tensors are collected, so the file holds a single positional weight, rounded
  // from double to float. *w loses g and v as well, and folded_positional can no longer be called
  // on it.
  if (v.spelling == positional_spelling::folded) {
    const std::string c = prefix_of(v) + "encoder.pos_conv_embed.conv";
    const std::vector<double> folded = folded_positional(*w, c);
    (*w)[c + ".weight"] = {w->at(c + ".weight_v").shape,
                           std::vector<float>(folded.begin(), folded.end())};
    w->erase(c + ".weight_g");
    w->erase(c + ".weight_v");
  }
  std::vector<tensor_spec> specs;
  for (auto& [name, t] : *w) {
    tensor_spec spec{file_name(v, name), v.dtype, t.shape, ""};
    t.values = stored_values(v.dtype, t.values, &spec.data);
    specs.push_back(spec);
  }
  // The edit sees the names and bytes as the file will hold them, and *w has already been updated,
  // so it does not reflect the change.
  if (edit) edit(&specs);
  ASSERT_TRUE(write_file(folder + "/model.safetensors", safetensors_image(specs)));
}

// A tone of amplitude 0.3 whose loudness slowly swells and fades, plus noise. The fixed seed makes
// it repeatable.
std::vector<float> test_samples(size_t n) {
  std::mt19937 generator(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i)
    s[i] = 0.3f * std::sin(i * 0.05f) * std::sin(i * 0.0031f) + noise(generator);
  return s;
}

// Each test gets its own temporary folder. Tests that loop over cases write the same file names
// again, so each case replaces the one before.
struct TinyModel : testing::Test {
  void SetUp() override {
    folder = make_temp_dir("velmora-tiny-wav2vec2-");
    ASSERT_FALSE(folder.empty());
  }
  void TearDown() override { remove_tree(folder); }
  std::string folder;
};

TEST_F(TinyModel, EveryConfigSwitchMatchesTheDirectImplementation) {
  const variant variants[] = {
      {"base: group norm, post-layer-norm, weight_g / weight_v"},
      {"parametrized weight norm, legacy gamma / beta", "wav2vec2", "group", false, false, true,
       positional_spelling::parametrizations, true},
      {"weight norm already folded", "wav2vec2", "group", false, false, true,
       positional_spelling::folded},
      {"large: layer norm, conv bias, pre-layer-norm", "wav2vec2", "layer", true, true},
      {"hubert without the projection's norm", "hubert", "group", false, false, false},
      {"hubert large", "hubert", "layer", true, true},
      {"data2vec-audio: stacked positional convolutions", "data2vec-audio", "layer", true},
      {"F16 weights", "wav2vec2", "group", false, false, true, positional_spelling::weight_g_v,
       false, "F16"},
      {"BF16 weights", "wav2vec2", "layer", true, true, true, positional_spelling::weight_g_v,
       false, "BF16"},
  };
  const std::vector<float> samples = test_samples(1500);
  // The default tiles and very small ones must both match the same reference. With 7 feature
  // frames to a tile, even the 74 frames of the last layer cross many boundaries.
  const tile_sizes tiles[] = {tile_sizes(), {7, 5, 6, 4}};
  for (const variant& v : variants) {
    SCOPED_TRACE(v.name);
    weights w = make_weights(v, 11);
    // From here on w holds what the file holds, including the rounding to F16 or BF16, and the
    // reference is computed from that.
    write_model(folder, v, &w);
    if (v.spelling == positional_spelling::folded) {
      // The reference folds g and v itself; give it the originals back, unrounded (F32).
      w = make_weights(v, 11);
    }
    std::string error;
    const auto model = load_wav2vec2_model(folder, &error);
    ASSERT_TRUE(model) << error;
    // Exactly one tensor may be left over. A parameter that the loader overlooked would be listed
    // here too, even if its effect on the logits were small.
    EXPECT_EQ(model->unused_tensors, std::vector<std::string>{prefix_of(v) + "masked_spec_embed"});
    const std::vector<std::vector<double>> expected = reference_logits(v, w, samples);
    for (const tile_sizes& t : tiles) {
      SCOPED_TRACE(testing::Message() << "conv tiles of " << t.feature_frames << " frames");
      auto decoder = make_wav2vec2_decoder(model, 1.0, &error, t);
      ASSERT_TRUE(decoder) << error;
      std::vector<float> logits;
      int frames = 0;
      ASSERT_TRUE(
          compute_logits(decoder.get(), samples.data(), samples.size(), &logits, &frames, &error))
          << error;
      // Has to hold before the loop below, which uses frames to index expected.
      ASSERT_EQ(frames, static_cast<int>(expected.size()));
      ASSERT_EQ(frames, 74);  // 1500 samples: 299, 149, 74 frames
      double worst = 0;
      for (int f = 0; f < frames; ++f)
        for (int i = 0; i < kVocab; ++i)
          worst = std::fmax(worst, std::fabs(logits[f * kVocab + i] - expected[f][i]));
      // An absolute bound on the worst single logit, which leaves room for the rounding of float
      // against the reference's double.
      EXPECT_LT(worst, 1e-4);
    }
  }
}

TEST_F(TinyModel, WindowsOutsideTheDecodersRangeAreRefused) {
  const variant v;
  weights w = make_weights(v, 12);
  write_model(folder, v, &w);
  std::string error;
  const auto model = load_wav2vec2_model(folder, &error);
  ASSERT_TRUE(model) << error;
  // Kernels 10, 3, 2 and strides 5, 2, 2: one frame reads 2 frames of the second layer's
  // output, 2·1 + 3 = 5 of the first's, 5·4 + 10 = 30 samples.
  EXPECT_EQ(receptive_field(model->config), 30u);
  EXPECT_EQ(output_frames(model->config, 29), 0);
  EXPECT_EQ(output_frames(model->config, 30), 1);
  // The second argument is the longest window in seconds: 0.1 s at 16000 Hz is 1600 samples, so
  // 1600 is accepted and 1601 refused below.
  auto decoder = make_wav2vec2_decoder(model, 0.1, &error);
  ASSERT_TRUE(decoder) << error;
  const std::vector<float> samples = test_samples(1601);
  std::vector<float> logits;
  int frames = 0;
  EXPECT_TRUE(compute_logits(decoder.get(), samples.data(), 30, &logits, &frames, &error)) << error;
  EXPECT_EQ(frames, 1);
  EXPECT_FALSE(compute_logits(decoder.get(), samples.data(), 29, &logits, &frames, &error));
  EXPECT_NE(error.find("shorter than one frame"), std::string::npos) << error;
  EXPECT_FALSE(compute_logits(decoder.get(), samples.data(), 1601, &logits, &frames, &error));
  EXPECT_NE(error.find("longer than"), std::string::npos) << error;
  // The longest allowed window, run last to show as well that the same decoder still works after
  // two refusals.
  EXPECT_TRUE(compute_logits(decoder.get(), samples.data(), 1600, &logits, &frames, &error))
      << error;
}

// edit is a plain function pointer, so the lambdas in the table cannot capture anything and find
// their tensors by name.
struct refusal_case {
  const char* what;
  void (*edit)(std::vector<tensor_spec>*);
  const char* reason;  // a part of the error
};

// A missing name is recorded as a test failure, and a shared empty tensor is returned in place of
// null. The pointer goes into the vector, so erasing or adding tensors invalidates it.
tensor_spec* named(std::vector<tensor_spec>* specs, const std::string& name) {
  for (tensor_spec& s : *specs)
    if (s.name == name) return &s;
  ADD_FAILURE() << "no tensor " << name;
  static tensor_spec none;
  return &none;
}

// The names come from map keys and are unique, so at most one tensor goes. An unknown name removes
// nothing; the model would then load and the case would fail.
void erase(std::vector<tensor_spec>* specs, const std::string& name) {
  for (size_t i = 0; i < specs->size(); ++i)
    if ((*specs)[i].name == name) specs->erase(specs->begin() + i);
}

TEST_F(TinyModel, LoaderRefusesTensorsThatAreMissingMisshapenOrNotFinite) {
  const refusal_case cases[] = {
      {"a layer's tensor missing",
       [](std::vector<tensor_spec>* s) {
         erase(s, "wav2vec2.encoder.layers.1.feed_forward.output_dense.bias");
       },
       "tensor wav2vec2.encoder.layers.1.feed_forward.output_dense.bias is missing"},
      {"the head's weight misshapen",
       [](std::vector<tensor_spec>* s) {
         tensor_spec* t = named(s, "lm_head.weight");
         t->shape = {kVocab, kHidden - 1};
         // The data shrinks along with the shape, to 8 · 15 · 4 = 480 bytes, so the file stays
         // consistent in itself and the shape is the only thing left to refuse.
         t->data.resize(kVocab * (kHidden - 1) * 4);
       },
       "tensor lm_head.weight has shape [8, 15], expected [8, 16]"},
      {"a NaN in a weight",
       [](std::vector<tensor_spec>* s) {
         // Element 17 starts at byte 4 · 17 = 68, as the default variant stores F32. The error has
         // to name this very index.
         const float nan = std::nanf("");
         std::memcpy(&named(s, "wav2vec2.encoder.layers.0.attention.q_proj.weight")->data[4 * 17],
                     &nan, 4);
       },
       "wav2vec2.encoder.layers.0.attention.q_proj.weight: element 17 is NaN"},
      {"an infinity in a bias",
       [](std::vector<tensor_spec>* s) {
         const float inf = INFINITY;
         std::memcpy(&named(s, "lm_head.bias")->data[0], &inf, 4);
       },
       "lm_head.bias: element 0 is infinite"},
      {"integer weights",
       [](std::vector<tensor_spec>* s) { named(s, "lm_head.bias")->dtype = "I32"; },
       "lm_head.bias: dtype I32"},
      {"weight_v without weight_g",
       [](std::vector<tensor_spec>* s) {
         erase(s, "wav2vec2.encoder.pos_conv_embed.conv.weight_g");
       },
       "tensor wav2vec2.encoder.pos_conv_embed.conv.weight_g is missing"},
      {"no positional weight at all",
       [](std::vector<tensor_spec>* s) {
         erase(s, "wav2vec2.encoder.pos_conv_embed.conv.weight_g");
         erase(s, "wav2vec2.encoder.pos_conv_embed.conv.weight_v");
       },
       "the positional convolution's weight is missing"},
      {"a weight norm of zero",
       [](std::vector<tensor_spec>* s) {
         tensor_spec* v = named(s, "wav2vec2.encoder.pos_conv_embed.conv.weight_v");
         // Zero bytes are 0.0f, so every tap has a norm of zero and there is no direction for g to
         // scale. The error names the first such tap.
         v->data.assign(v->data.size(), '\0');
       },
       "weight_v is zero at tap 0"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same seed gives each case the same intact model, so the edit is the only difference
    // between them.
    weights w = make_weights(variant(), 13);
    write_model(folder, variant(), &w, c.edit);
    std::string error;
    EXPECT_FALSE(load_wav2vec2_model(folder, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the name of the file at fault.
    EXPECT_EQ(error.rfind("model.safetensors: ", 0), 0u) << error;
  }
}

}  // namespace
