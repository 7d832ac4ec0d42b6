#include "engine/wav2vec2/model_config.h"

#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "engine/wav2vec2/json_limits.h"
#include "engine/wav2vec2/model_folder.h"

namespace velmora::wav2vec2 {

namespace {

// The three files are a few kilobytes (base-960h's config.json 1.6 KB); anything near a
// megabyte is not a config, and is not read whole.
constexpr size_t max_file_bytes = 512 * 1024;
// Configs nest two or three levels (id2label, task_specific_params); no more is needed.
constexpr int max_json_depth = 16;

// Bounds that no model of the family comes near (the largest, 1B parameters: hidden 1280,
// 48 layers, FFN 5120), so that a hostile config cannot make the forward pass size buffers
// whose byte counts overflow.
constexpr int max_width = 16384;
constexpr int max_layers = 256;
constexpr int max_vocabulary = 100000;
constexpr int max_kernel = 1024;

// One JSON object of one file, and where its reasons go.
struct fields {
  const nlohmann::json& object;
  const char* file;
  std::string* error;
};

std::string shown(const nlohmann::json& value) { return printable(value.dump(), 48); }

bool refuse(const fields& f, const std::string& reason) {
  *f.error = std::string(f.file) + ": " + reason;
  return false;
}

bool not_implemented(const fields& f, const char* key, const nlohmann::json& value) {
  return refuse(f, std::string(key) + " " + shown(value) + " is not implemented");
}

const nlohmann::json* find(const fields& f, const char* key) {
  const auto it = f.object.find(key);
  return it == f.object.end() ? nullptr : &*it;
}

// Each reader leaves *out (its default) alone when the key is absent.
bool read_int(const fields& f, const char* key, int low, int high, int* out) {
  const nlohmann::json* value = find(f, key);
  if (value == nullptr) return true;
  if (value->is_number_integer()) {
    const int64_t n = value->get<int64_t>();
    const bool fits = value->is_number_unsigned()
                          ? value->get<uint64_t>() <= static_cast<uint64_t>(high)
                          : n >= low && n <= high;
    if (fits && n >= low) {
      *out = static_cast<int>(n);
      return true;
    }
  }
  return refuse(f, std::string(key) + " must be an integer from " + std::to_string(low) + " to " +
                       std::to_string(high) + ", not " + shown(*value));
}

bool read_bool(const fields& f, const char* key, bool* out) {
  const nlohmann::json* value = find(f, key);
  if (value == nullptr) return true;
  if (!value->is_boolean())
    return refuse(f, std::string(key) + " must be true or false, not " + shown(*value));
  *out = value->get<bool>();
  return true;
}

bool read_number(const fields& f, const char* key, double low, double high, double* out) {
  const nlohmann::json* value = find(f, key);
  if (value == nullptr) return true;
  if (value->is_number()) {
    const double x = value->get<double>();
    if (std::isfinite(x) && x >= low && x <= high) {
      *out = x;
      return true;
    }
  }
  return refuse(f, std::string(key) + " must be a number from " + printable(std::to_string(low)) +
                       " to " + printable(std::to_string(high)) + ", not " + shown(*value));
}

bool read_string(const fields& f, const char* key, std::string* out) {
  const nlohmann::json* value = find(f, key);
  if (value == nullptr) return true;
  if (!value->is_string())
    return refuse(f, std::string(key) + " must be a string, not " + shown(*value));
  *out = value->get<std::string>();
  return true;
}

// A string key the engine implements one value of.
bool read_only_value(const fields& f, const char* key, const char* implemented, std::string* out) {
  if (!read_string(f, key, out)) return false;
  if (*out != implemented) return not_implemented(f, key, *find(f, key));
  return true;
}

// A switch the engine implements only in its off position (absent, false or null).
bool refuse_if_on(const fields& f, const char* key) {
  const nlohmann::json* value = find(f, key);
  if (value == nullptr || value->is_null() || (value->is_boolean() && !value->get<bool>())) {
    return true;
  }
  return not_implemented(f, key, *value);
}

bool read_int_list(const fields& f, const char* key, int high, std::vector<int>* out) {
  const nlohmann::json* value = find(f, key);
  if (value == nullptr) return true;
  const std::string wanted = std::string(key) + " must be a list of 1 to 32 integers from 1 to " +
                             std::to_string(high) + ", not " + shown(*value);
  if (!value->is_array() || value->empty() || value->size() > 32) return refuse(f, wanted);
  std::vector<int> list;
  for (const nlohmann::json& item : *value) {
    if (!item.is_number_unsigned() || item.get<uint64_t>() < 1 ||
        item.get<uint64_t>() > static_cast<uint64_t>(high)) {
      return refuse(f, wanted);
    }
    list.push_back(static_cast<int>(item.get<uint64_t>()));
  }
  *out = list;
  return true;
}

bool parse_file(const std::string& folder, const char* name, nlohmann::json* value,
                std::string* error) {
  const std::string path =
      folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
  std::string text, problem;
  if (!read_small_file(path, max_file_bytes, &text, &problem)) {
    *error = std::string(name) + " " + problem;
    return false;
  }
  if (!parse_json_object(text, max_json_depth, value, &problem)) {
    *error = std::string(name) + ": " + problem;
    return false;
  }
  return true;
}

bool read_network(const fields& f, model_config* c) {
  // transformers picks the config class by model_type; without it the file says nothing of
  // which network it describes.
  const nlohmann::json* type = find(f, "model_type");
  if (type == nullptr) return refuse(f, "model_type is missing");
  if (!read_string(f, "model_type", &c->model_type)) return false;
  if (c->model_type == "wav2vec2") {
    c->family = model_family::wav2vec2;
    c->tensor_prefix = "wav2vec2.";
  } else if (c->model_type == "hubert") {
    c->family = model_family::hubert;
    c->tensor_prefix = "hubert.";
  } else if (c->model_type == "data2vec-audio") {
    c->family = model_family::data2vec_audio;
    c->tensor_prefix = "data2vec_audio.";
  } else {
    return not_implemented(f, "model_type", *type);
  }
  const bool data2vec = c->family == model_family::data2vec_audio;

  // A checkpoint saved from another head (pre-training, classification) has no lm_head.
  const nlohmann::json* architectures = find(f, "architectures");
  if (architectures != nullptr && !architectures->is_null()) {
    bool ctc = false;
    if (architectures->is_array()) {
      for (const nlohmann::json& name : *architectures) {
        const std::string text = name.is_string() ? name.get<std::string>() : "";
        const std::string suffix = "ForCTC";
        ctc = ctc || (text.size() >= suffix.size() &&
                      text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0);
      }
    }
    if (!ctc) {
      return refuse(f, "architectures " + shown(*architectures) +
                           " names no CTC head (...ForCTC), which the engine needs");
    }
  }

  // Defaults: Wav2Vec2Config's, HubertConfig's and Data2VecAudioConfig's agree on all of
  // these (gelu, 768/12/12/3072, eps 1e-5, the seven-layer conv stack, no conv bias).
  std::vector<int> dims = {512, 512, 512, 512, 512, 512, 512};
  std::vector<int> kernels = {10, 3, 3, 3, 3, 2, 2};
  std::vector<int> strides = {5, 2, 2, 2, 2, 2, 2};
  if (!read_int_list(f, "conv_dim", max_width, &dims) ||
      !read_int_list(f, "conv_kernel", max_kernel, &kernels) ||
      !read_int_list(f, "conv_stride", max_kernel, &strides)) {
    return false;
  }
  // transformers refuses the same mismatch when it builds the config.
  if (dims.size() != kernels.size() || dims.size() != strides.size()) {
    return refuse(f, "conv_dim, conv_kernel and conv_stride have " + std::to_string(dims.size()) +
                         ", " + std::to_string(kernels.size()) + " and " +
                         std::to_string(strides.size()) + " entries, not one per layer");
  }
  c->conv_layers.clear();
  for (size_t i = 0; i < dims.size(); ++i)
    c->conv_layers.push_back({dims[i], kernels[i], strides[i]});
  if (!read_bool(f, "conv_bias", &c->conv_bias)) return false;

  if (data2vec) {
    // Data2VecAudioConfig has no such key: every conv layer has its LayerNorm.
    c->feat_extract_norm = conv_norm::layer;
  } else {
    std::string norm = "group";
    if (!read_string(f, "feat_extract_norm", &norm)) return false;
    if (norm == "group") {
      c->feat_extract_norm = conv_norm::group;
    } else if (norm == "layer") {
      c->feat_extract_norm = conv_norm::layer;
    } else {
      return not_implemented(f, "feat_extract_norm", *find(f, "feat_extract_norm"));
    }
  }
  // Only the exact GELU is implemented; transformers' "gelu" is that form.
  if (!read_only_value(f, "feat_extract_activation", "gelu", &c->feat_extract_activation) ||
      !read_only_value(f, "hidden_act", "gelu", &c->hidden_act)) {
    return false;
  }

  // HubertConfig's feat_proj_layer_norm defaults to true; the others always have the norm.
  c->feat_proj_layer_norm = true;
  if (c->family == model_family::hubert &&
      !read_bool(f, "feat_proj_layer_norm", &c->feat_proj_layer_norm)) {
    return false;
  }

  if (!read_int(f, "hidden_size", 1, max_width, &c->hidden_size) ||
      !read_int(f, "num_hidden_layers", 1, max_layers, &c->num_hidden_layers) ||
      !read_int(f, "num_attention_heads", 1, max_width, &c->num_attention_heads) ||
      !read_int(f, "intermediate_size", 1, 4 * max_width, &c->intermediate_size) ||
      !read_number(f, "layer_norm_eps", std::numeric_limits<double>::min(), 1.0,
                   &c->layer_norm_eps)) {
    return false;
  }
  if (c->hidden_size % c->num_attention_heads != 0) {
    return refuse(f, "hidden_size " + std::to_string(c->hidden_size) +
                         " is not a multiple of num_attention_heads " +
                         std::to_string(c->num_attention_heads));
  }
  // Data2VecAudioConfig has no do_stable_layer_norm: its encoder is post-layer-norm.
  c->do_stable_layer_norm = false;
  if (!data2vec && !read_bool(f, "do_stable_layer_norm", &c->do_stable_layer_norm)) return false;

  // The positional convolution: wav2vec2 and HuBERT one weight-normed convolution whose kernel
  // is num_conv_pos_embeddings (default 128); data2vec-audio num_conv_pos_embeddings (default
  // 5) plain ones of kernel conv_pos_kernel_size (default 19).
  c->num_conv_pos_embeddings = data2vec ? 5 : 128;
  c->num_conv_pos_embedding_groups = 16;
  if (!read_int(f, "num_conv_pos_embeddings", 1, data2vec ? max_layers : max_kernel,
                &c->num_conv_pos_embeddings) ||
      !read_int(f, "num_conv_pos_embedding_groups", 1, max_width,
                &c->num_conv_pos_embedding_groups)) {
    return false;
  }
  if (c->hidden_size % c->num_conv_pos_embedding_groups != 0) {
    return refuse(f, "hidden_size " + std::to_string(c->hidden_size) +
                         " is not a multiple of num_conv_pos_embedding_groups " +
                         std::to_string(c->num_conv_pos_embedding_groups));
  }
  if (data2vec) {
    c->pos_conv_layers = c->num_conv_pos_embeddings;
    c->pos_conv_kernel = 19;
    if (!read_int(f, "conv_pos_kernel_size", 1, max_kernel, &c->pos_conv_kernel)) return false;
    c->pos_conv_weight_norm = false;
  } else {
    c->pos_conv_layers = 1;
    c->pos_conv_kernel = c->num_conv_pos_embeddings;
    c->pos_conv_weight_norm = true;
  }

  // Parts of some checkpoints that this forward pass does not have: adapter layers after the
  // encoder (add_adapter), per-language attention adapters (adapter_attn_dim, the MMS models),
  // and HuBERT's batch-normed positional convolution (conv_pos_batch_norm).
  if (!refuse_if_on(f, "add_adapter") || !refuse_if_on(f, "adapter_attn_dim") ||
      !refuse_if_on(f, "conv_pos_batch_norm")) {
    return false;
  }

  if (!read_int(f, "vocab_size", 1, max_vocabulary, &c->vocab_size)) return false;
  if (!read_int(f, "pad_token_id", 0, c->vocab_size - 1, &c->pad_token_id)) return false;
  c->blank_id = c->pad_token_id;
  return true;
}

bool read_vocabulary(const fields& f, model_config* c) {
  c->vocabulary.assign(c->vocab_size, std::string());
  c->dropped.assign(c->vocab_size, true);
  std::map<int, std::string> owner;
  c->word_delimiter_id = -1;
  for (const auto& [token, id] : f.object.items()) {
    if (!id.is_number_integer()) {
      return refuse(f, "the id of \"" + printable(token) + "\" is " + shown(id) +
                           ", not an integer (one vocabulary per language is not implemented)");
    }
    if (id.is_number_integer() && !id.is_number_unsigned()) {
      return refuse(f, "the id of \"" + printable(token) + "\" is negative");
    }
    const uint64_t n = id.get<uint64_t>();
    if (n >= static_cast<uint64_t>(c->vocab_size)) {
      return refuse(f, "\"" + printable(token) + "\" has the id " + std::to_string(n) +
                           ", past config.json's vocab_size " + std::to_string(c->vocab_size));
    }
    const int i = static_cast<int>(n);
    if (owner.count(i) != 0) {
      return refuse(f, "\"" + printable(owner[i]) + "\" and \"" + printable(token) +
                           "\" have the same id " + std::to_string(i));
    }
    owner[i] = token;
    c->vocabulary[i] = token;
    // Wav2Vec2CTCTokenizer's special tokens are not text.
    c->dropped[i] = token == "<pad>" || token == "<s>" || token == "</s>" || token == "<unk>";
    if (token == "|") c->word_delimiter_id = i;
    if (token == "<pad>" && i != c->pad_token_id) {
      return refuse(f, "\"<pad>\" has the id " + std::to_string(i) +
                           " but config.json's pad_token_id (the CTC blank) is " +
                           std::to_string(c->pad_token_id));
    }
  }
  c->dropped[c->blank_id] = true;
  if (c->word_delimiter_id < 0) return refuse(f, "there is no word delimiter \"|\"");
  if (c->word_delimiter_id == c->blank_id) {
    return refuse(f, "the word delimiter \"|\" has the blank's id");
  }
  return true;
}

bool read_preprocessor(const fields& f, model_config* c) {
  // Wav2Vec2FeatureExtractor's defaults: 16 kHz, one feature (the samples), normalised,
  // no attention mask, padding with 0.
  std::string type = "Wav2Vec2FeatureExtractor";
  if (!read_string(f, "feature_extractor_type", &type)) return false;
  if (type != "Wav2Vec2FeatureExtractor") {
    return not_implemented(f, "feature_extractor_type", *find(f, "feature_extractor_type"));
  }
  int feature_size = 1;
  c->sampling_rate = 16000;
  if (!read_int(f, "sampling_rate", 1, std::numeric_limits<int>::max(), &c->sampling_rate) ||
      !read_int(f, "feature_size", 1, std::numeric_limits<int>::max(), &feature_size)) {
    return false;
  }
  // The models were trained at 16 kHz only, on the samples themselves.
  if (c->sampling_rate != 16000)
    return not_implemented(f, "sampling_rate", *find(f, "sampling_rate"));
  if (feature_size != 1) return not_implemented(f, "feature_size", *find(f, "feature_size"));
  return read_bool(f, "do_normalize", &c->do_normalize) &&
         read_bool(f, "return_attention_mask", &c->return_attention_mask) &&
         read_number(f, "padding_value", -1e30, 1e30, &c->padding_value);
}

}  // namespace

bool read_model_config(const std::string& folder, model_config* config, std::string* error) {
  nlohmann::json network, vocabulary, preprocessor;
  if (!parse_file(folder, "config.json", &network, error) ||
      !parse_file(folder, "vocab.json", &vocabulary, error) ||
      !parse_file(folder, "preprocessor_config.json", &preprocessor, error)) {
    return false;
  }
  model_config read;
  if (!read_network({network, "config.json", error}, &read) ||
      !read_vocabulary({vocabulary, "vocab.json", error}, &read) ||
      !read_preprocessor({preprocessor, "preprocessor_config.json", error}, &read)) {
    return false;
  }
  *config = std::move(read);
  return true;
}

}  // namespace velmora::wav2vec2
