#include "engine/wav2vec2/model.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <utility>

#include "engine/wav2vec2/model_folder.h"
#include "engine/wav2vec2/ops/conv1d.h"
#include "engine/wav2vec2/safetensors.h"

namespace velmora::wav2vec2 {

namespace {

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

// Reads the tensors of one checked file by name, remembering which it read, and gives up the
// mapping's pages of each as soon as its floats are copied: the mapping and the copies are
// never both resident, so loading peaks near one copy of the weights, not two.
struct tensor_reader {
  const safetensors_file& file;
  std::string* error;
  std::set<std::string> used;

  // The tensor under name or, for a LayerNorm's parameters, under the legacy gamma / beta.
  const tensor_view* find_spelled(const std::string& name, std::string* found) {
    if (const tensor_view* t = find_tensor(file, name)) {
      *found = name;
      return t;
    }
    const std::pair<const char*, const char*> legacy[] = {{".weight", ".gamma"},
                                                          {".bias", ".beta"}};
    for (const auto& [suffix, old] : legacy) {
      const std::string s(suffix);
      if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
        const std::string other = name.substr(0, name.size() - s.size()) + old;
        if (const tensor_view* t = find_tensor(file, other)) {
          *found = other;
          return t;
        }
      }
    }
    return nullptr;
  }

  bool has(const std::string& name) {
    std::string found;
    return find_spelled(name, &found) != nullptr;
  }

  bool read(const std::string& name, const std::vector<int64_t>& shape, std::vector<float>* out) {
    std::string found;
    const tensor_view* t = find_spelled(name, &found);
    if (t == nullptr) {
      *error = "model.safetensors: tensor " + name + " is missing";
      return false;
    }
    if (t->shape != shape) {
      *error = "model.safetensors: tensor " + found + " has shape " + shape_text(t->shape) +
               ", expected " + shape_text(shape);
      return false;
    }
    out->resize(t->bytes / dtype_size(t->dtype));
    std::string reason;
    if (!copy_to_f32(*t, out->data(), &reason)) {
      *error = "model.safetensors: tensor " + found + ": " + reason;
      return false;
    }
    used.insert(found);
    release_pages(*t);
    return true;
  }

  // The pages wholly inside the tensor's bytes go back to the page cache; read again, they
  // would come from the file (the mapping is private and read-only, so nothing is lost).
  void release_pages(const tensor_view& t) {
    if (file.map_address == nullptr || t.bytes == 0) return;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(t.data) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(t.data) + t.bytes) / page * page;
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }
};

// W[o][c][j] = g[j] · v[o][c][j] / ‖v[·][·][j]‖: PyTorch's weight_norm over dim 2, the norm
// taken for each kernel tap over the output and in-group channels.
bool fold_weight_norm(const std::vector<float>& g, std::vector<float>* v, int out, int in,
                      int kernel, std::string* error) {
  for (int j = 0; j < kernel; ++j) {
    double squares = 0;
    for (int o = 0; o < out; ++o)
      for (int c = 0; c < in; ++c) {
        const double x = (*v)[(static_cast<size_t>(o) * in + c) * kernel + j];
        squares += x * x;
      }
    if (!(squares > 0)) {
      *error = "model.safetensors: the positional convolution's weight_v is zero at tap " +
               std::to_string(j) + ", so its weight norm is undefined";
      return false;
    }
    const double scale = g[j] / std::sqrt(squares);
    for (int o = 0; o < out; ++o)
      for (int c = 0; c < in; ++c) {
        float& x = (*v)[(static_cast<size_t>(o) * in + c) * kernel + j];
        x = static_cast<float>(x * scale);
      }
  }
  return true;
}

// The positional convolution's weight under any of its three spellings: weight-normed as
// weight_g / weight_v (torch.nn.utils.weight_norm, the hub's base-960h), as
// parametrizations.weight.original0 / original1 (PyTorch's parametrization), or already folded.
bool read_positional_weight(tensor_reader& reader, const std::string& conv, int hidden,
                            int in_per_group, int kernel, std::vector<float>* weight) {
  const std::vector<int64_t> shape = {hidden, in_per_group, kernel};
  std::string g_name, v_name;
  if (reader.has(conv + "weight_g") || reader.has(conv + "weight_v")) {
    g_name = conv + "weight_g";
    v_name = conv + "weight_v";
  } else if (reader.has(conv + "parametrizations.weight.original0") ||
             reader.has(conv + "parametrizations.weight.original1")) {
    g_name = conv + "parametrizations.weight.original0";
    v_name = conv + "parametrizations.weight.original1";
  } else if (reader.has(conv + "weight")) {
    return reader.read(conv + "weight", shape, weight);
  } else {
    *reader.error = "model.safetensors: the positional convolution's weight is missing (" + conv +
                    "weight_g and weight_v, or " + conv +
                    "parametrizations.weight.original0 and original1)";
    return false;
  }
  std::vector<float> g;
  return reader.read(g_name, {1, 1, kernel}, &g) && reader.read(v_name, shape, weight) &&
         fold_weight_norm(g, weight, hidden, in_per_group, kernel, reader.error);
}

bool read_layer(tensor_reader& reader, const model_config& c, const std::string& p,
                encoder_layer_weights* layer) {
  const int h = c.hidden_size;
  const int64_t hh = h;
  std::vector<float> q, k, v, qb, kb, vb;
  if (!reader.read(p + "attention.q_proj.weight", {hh, hh}, &q) ||
      !reader.read(p + "attention.k_proj.weight", {hh, hh}, &k) ||
      !reader.read(p + "attention.v_proj.weight", {hh, hh}, &v) ||
      !reader.read(p + "attention.q_proj.bias", {hh}, &qb) ||
      !reader.read(p + "attention.k_proj.bias", {hh}, &kb) ||
      !reader.read(p + "attention.v_proj.bias", {hh}, &vb) ||
      !reader.read(p + "attention.out_proj.weight", {hh, hh}, &layer->out_weight) ||
      !reader.read(p + "attention.out_proj.bias", {hh}, &layer->out_bias) ||
      !reader.read(p + "layer_norm.weight", {hh}, &layer->attention_norm_weight) ||
      !reader.read(p + "layer_norm.bias", {hh}, &layer->attention_norm_bias) ||
      !reader.read(p + "feed_forward.intermediate_dense.weight", {c.intermediate_size, hh},
                   &layer->ffn_in_weight) ||
      !reader.read(p + "feed_forward.intermediate_dense.bias", {c.intermediate_size},
                   &layer->ffn_in_bias) ||
      !reader.read(p + "feed_forward.output_dense.weight", {hh, c.intermediate_size},
                   &layer->ffn_out_weight) ||
      !reader.read(p + "feed_forward.output_dense.bias", {hh}, &layer->ffn_out_bias) ||
      !reader.read(p + "final_layer_norm.weight", {hh}, &layer->final_norm_weight) ||
      !reader.read(p + "final_layer_norm.bias", {hh}, &layer->final_norm_bias)) {
    return false;
  }
  // The scores are q·k / √head_size; scaling q's weights and bias once is the same product
  // (transformers scales the projected q). For 64-wide heads the scale is 1/8, exact in binary.
  const float scale = static_cast<float>(1.0 / std::sqrt(h / c.num_attention_heads));
  for (float& x : q) x *= scale;
  for (float& x : qb) x *= scale;
  const size_t square = static_cast<size_t>(h) * h;
  layer->qkv_weight.resize(3 * square);
  std::copy(q.begin(), q.end(), layer->qkv_weight.begin());
  std::copy(k.begin(), k.end(), layer->qkv_weight.begin() + square);
  std::copy(v.begin(), v.end(), layer->qkv_weight.begin() + 2 * square);
  // The keys' bias is left out: it adds q·b_k to every score of a query's row, which softmax
  // takes away again. Kept, it costs precision: base-960h's last layers have |b_k| ≈ 140 per
  // head, which puts scores near 10⁴ whose float rounding (10⁻³) moved the logits by 2·10⁻³;
  // without it the scores stay below 500.
  layer->qkv_bias.assign(3 * static_cast<size_t>(h), 0.0f);
  std::copy(qb.begin(), qb.end(), layer->qkv_bias.begin());
  std::copy(vb.begin(), vb.end(), layer->qkv_bias.begin() + 2 * h);
  return true;
}

bool read_weights(tensor_reader& reader, wav2vec2_model* m) {
  const model_config& c = m->config;
  const std::string& prefix = c.tensor_prefix;
  const int64_t h = c.hidden_size;

  // The convolutional feature encoder.
  int in = 1;
  for (size_t i = 0; i < c.conv_layers.size(); ++i) {
    const conv_layer& layer = c.conv_layers[i];
    const std::string p = prefix + "feature_extractor.conv_layers." + std::to_string(i) + ".";
    feature_conv_weights w;
    w.in_channels = in;
    w.out_channels = layer.channels;
    w.kernel = layer.kernel;
    w.stride = layer.stride;
    std::vector<float> plain;
    if (!reader.read(p + "conv.weight", {layer.channels, in, layer.kernel}, &plain)) return false;
    w.weight.resize(plain.size());
    pack_conv_weight(layer.channels, in, layer.kernel, 1, plain.data(), w.weight.data());
    if (c.conv_bias && !reader.read(p + "conv.bias", {layer.channels}, &w.bias)) return false;
    const bool normed = c.feat_extract_norm == conv_norm::layer || i == 0;
    if (normed && (!reader.read(p + "layer_norm.weight", {layer.channels}, &w.norm_weight) ||
                   !reader.read(p + "layer_norm.bias", {layer.channels}, &w.norm_bias))) {
      return false;
    }
    m->feature_convs.push_back(std::move(w));
    in = layer.channels;
  }

  // The feature projection.
  const std::string fp = prefix + "feature_projection.";
  if (c.feat_proj_layer_norm &&
      (!reader.read(fp + "layer_norm.weight", {in}, &m->projection_norm_weight) ||
       !reader.read(fp + "layer_norm.bias", {in}, &m->projection_norm_bias))) {
    return false;
  }
  if (!reader.read(fp + "projection.weight", {h, in}, &m->projection_weight) ||
      !reader.read(fp + "projection.bias", {h}, &m->projection_bias)) {
    return false;
  }

  // The positional convolution(s).
  const int groups = c.num_conv_pos_embedding_groups;
  const int in_per_group = c.hidden_size / groups;
  for (int i = 0; i < c.pos_conv_layers; ++i) {
    const std::string p = prefix + "encoder.pos_conv_embed." +
                          (c.pos_conv_layers == 1 && c.pos_conv_weight_norm
                               ? std::string("conv.")
                               : "layers." + std::to_string(i) + ".conv.");
    std::vector<float> plain;
    positional_conv_weights w;
    const bool read = c.pos_conv_weight_norm
                          ? read_positional_weight(reader, p, c.hidden_size, in_per_group,
                                                   c.pos_conv_kernel, &plain)
                          : reader.read(p + "weight", {h, in_per_group, c.pos_conv_kernel}, &plain);
    if (!read || !reader.read(p + "bias", {h}, &w.bias)) return false;
    w.weight.resize(plain.size());
    pack_conv_weight(c.hidden_size, in_per_group, c.pos_conv_kernel, groups, plain.data(),
                     w.weight.data());
    m->positional_convs.push_back(std::move(w));
  }

  // The transformer.
  if (!reader.read(prefix + "encoder.layer_norm.weight", {h}, &m->encoder_norm_weight) ||
      !reader.read(prefix + "encoder.layer_norm.bias", {h}, &m->encoder_norm_bias)) {
    return false;
  }
  m->layers.resize(c.num_hidden_layers);
  for (int i = 0; i < c.num_hidden_layers; ++i) {
    if (!read_layer(reader, c, prefix + "encoder.layers." + std::to_string(i) + ".", &m->layers[i]))
      return false;
  }

  // The CTC head.
  return reader.read("lm_head.weight", {c.vocab_size, h}, &m->head_weight) &&
         reader.read("lm_head.bias", {c.vocab_size}, &m->head_bias);
}

size_t bytes_of(const std::vector<float>& v) { return v.size() * sizeof(float); }

size_t weight_bytes(const wav2vec2_model& m) {
  size_t n = bytes_of(m.projection_norm_weight) + bytes_of(m.projection_norm_bias) +
             bytes_of(m.projection_weight) + bytes_of(m.projection_bias) +
             bytes_of(m.encoder_norm_weight) + bytes_of(m.encoder_norm_bias) +
             bytes_of(m.head_weight) + bytes_of(m.head_bias);
  for (const feature_conv_weights& w : m.feature_convs)
    n += bytes_of(w.weight) + bytes_of(w.bias) + bytes_of(w.norm_weight) + bytes_of(w.norm_bias);
  for (const positional_conv_weights& w : m.positional_convs)
    n += bytes_of(w.weight) + bytes_of(w.bias);
  for (const encoder_layer_weights& l : m.layers)
    for (const std::vector<float>* v :
         {&l.qkv_weight, &l.qkv_bias, &l.out_weight, &l.out_bias, &l.attention_norm_weight,
          &l.attention_norm_bias, &l.ffn_in_weight, &l.ffn_in_bias, &l.ffn_out_weight,
          &l.ffn_out_bias, &l.final_norm_weight, &l.final_norm_bias})
      n += bytes_of(*v);
  return n;
}

}  // namespace

std::shared_ptr<const wav2vec2_model> load_wav2vec2_model(const std::string& folder,
                                                          std::string* error) {
  model_folder_files files;
  if (!check_model_folder(folder, &files, error)) return nullptr;
  auto model = std::make_shared<wav2vec2_model>();
  model->folder = folder;
  if (!read_model_config(folder, &model->config, error)) return nullptr;
  if (model->config.conv_layers.empty()) {
    *error = "config.json: the feature encoder has no convolution";
    return nullptr;
  }
  {
    safetensors_file file;
    if (!open_safetensors(files.weights, &file, error)) {
      *error = "model.safetensors: " + *error;
      return nullptr;
    }
    tensor_reader reader{file, error, {}};
    if (!read_weights(reader, model.get())) return nullptr;
    for (const auto& [name, tensor] : file.tensors)
      if (reader.used.count(name) == 0) model->unused_tensors.push_back(name);
  }  // the mapping is released here
  model->weight_bytes = weight_bytes(*model);
  return model;
}

size_t expected_weight_bytes(const model_config& c) {
  const size_t h = static_cast<size_t>(c.hidden_size);
  const size_t ffn = static_cast<size_t>(c.intermediate_size);
  size_t floats = 0;
  size_t in = 1;
  for (size_t i = 0; i < c.conv_layers.size(); ++i) {
    const size_t out = static_cast<size_t>(c.conv_layers[i].channels);
    floats += out * in * static_cast<size_t>(c.conv_layers[i].kernel);
    if (c.conv_bias) floats += out;
    if (c.feat_extract_norm == conv_norm::layer || i == 0) floats += 2 * out;
    in = out;
  }
  if (c.feat_proj_layer_norm) floats += 2 * in;
  floats += h * in + h;  // the projection
  const size_t groups = static_cast<size_t>(std::max(1, c.num_conv_pos_embedding_groups));
  floats += static_cast<size_t>(c.pos_conv_layers) *
            (h * (h / groups) * static_cast<size_t>(c.pos_conv_kernel) + h);
  floats += 2 * h;  // the encoder's layer norm
  // Per layer: q, k, v and out (with biases), two layer norms, the feed-forward pair.
  const size_t layer = 4 * (h * h + h) + 4 * h + ffn * h + ffn + h * ffn + h;
  floats += static_cast<size_t>(c.num_hidden_layers) * layer;
  floats += static_cast<size_t>(c.vocab_size) * (h + 1);  // the CTC head
  return floats * sizeof(float);
}

int output_frames(const model_config& config, size_t samples) {
  int64_t length = static_cast<int64_t>(samples);
  for (const conv_layer& layer : config.conv_layers) {
    if (length < layer.kernel) return 0;
    length = (length - layer.kernel) / layer.stride + 1;
  }
  return static_cast<int>(length);
}

size_t samples_per_frame(const model_config& config) {
  size_t n = 1;
  for (const conv_layer& layer : config.conv_layers) n *= static_cast<size_t>(layer.stride);
  return n;
}

size_t receptive_field(const model_config& config) {
  // One frame of the last layer reads `kernel` frames of the one before, each further frame
  // `stride` more: walking back, n frames of layer l need stride · (n - 1) + kernel of l - 1.
  size_t frames = 1;
  for (size_t i = config.conv_layers.size(); i-- > 0;)
    frames = static_cast<size_t>(config.conv_layers[i].stride) * (frames - 1) +
             config.conv_layers[i].kernel;
  return frames;
}

}  // namespace velmora::wav2vec2
