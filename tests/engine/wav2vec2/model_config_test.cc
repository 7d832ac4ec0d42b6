// The model folder's configuration: base-960h's own files give the record the forward pass
// needs; its relatives' switches, written into copies of them, give theirs; and every value
// the engine does not implement, or that is malformed, is refused with the file, the key and
// the value named.
#include "engine/wav2vec2/model_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/temp_files.h"

namespace {

using nlohmann::json;
using velmora::wav2vec2::conv_norm;
using velmora::wav2vec2::model_config;
using velmora::wav2vec2::model_family;
using velmora::wav2vec2::read_model_config;

// The path ends in a slash, so a file name can be appended directly. VELMORA_WAV2VEC2_FIXTURES has
// to be a macro holding a string, or this file does not compile.
const std::string kBase = std::string(VELMORA_WAV2VEC2_FIXTURES) + "/base-960h/";

// json::parse throws on malformed text, so a damaged fixture ends the calling test here instead of
// giving it an empty object to compare.
json base_file(const char* name) { return json::parse(read_file(kBase + name)); }

class ModelConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a folder of its own. The check on it matters because read_edited() appends
    // "/config.json" to dir_: with an empty dir_ it would write into the root folder. A fatal
    // failure in SetUp keeps the test body from running.
    dir_ = make_temp_dir("velmora-model-config-");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { remove_tree(dir_); }

  // Writes base-960h's three files into the folder, each named in patches edited by its merge
  // patch (a null in it removes the key) and each named in raws replaced by that text, and
  // reads the folder; *error gets the reason when it is refused.
  bool read_edited(const std::map<std::string, json>& patches,
                   const std::map<std::string, std::string>& raws, model_config* config,
                   std::string* error) {
    // All three files are written again on each call, edited or not. A table of cases can
    // therefore share one folder: what one case changed is overwritten with base-960h's content
    // before the next is read.
    for (const char* name : {"config.json", "vocab.json", "preprocessor_config.json"}) {
      std::string text = read_file(kBase + name);
      // A raw text wins over a patch for the same file. It goes in without being parsed, which
      // lets a case write text that is not JSON at all.
      if (raws.count(name) != 0) {
        text = raws.at(name);
      } else if (patches.count(name) != 0) {
        json content = json::parse(text);
        // Objects are merged key by key, but a list is replaced whole: a patch with six
        // conv_kernel entries leaves six, not the seventh of the old list behind them. An empty
        // object changes nothing.
        content.merge_patch(patches.at(name));
        text = content.dump(2);
      }
      // EXPECT rather than ASSERT, since ASSERT returns without a value and this method has to
      // return a bool.
      EXPECT_TRUE(write_file(dir_ + "/" + name, text));
    }
    // dir_ goes in without a trailing slash, whereas kBase is passed with one; the tests rely on
    // both forms being accepted.
    return read_model_config(dir_, config, error);
  }

  std::string dir_;
};

TEST_F(ModelConfigTest, Base960hsOwnFilesGiveItsNetwork) {
  model_config c;
  std::string error;
  ASSERT_TRUE(read_model_config(kBase, &c, &error)) << error;
  EXPECT_EQ(c.family, model_family::wav2vec2);
  EXPECT_EQ(c.model_type, "wav2vec2");
  EXPECT_EQ(c.tensor_prefix, "wav2vec2.");
  // Fatal, because the loop below indexes seven layers.
  ASSERT_EQ(c.conv_layers.size(), 7u);
  // The strides multiply to 5 * 2^6 = 320 samples from one output frame to the next, 20 ms at 16
  // kHz, and a frame sees 400 samples. A wrong entry here would shift the time of each frame.
  const int kernels[] = {10, 3, 3, 3, 3, 2, 2}, strides[] = {5, 2, 2, 2, 2, 2, 2};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(c.conv_layers[i].channels, 512);
    EXPECT_EQ(c.conv_layers[i].kernel, kernels[i]);
    EXPECT_EQ(c.conv_layers[i].stride, strides[i]);
  }
  EXPECT_FALSE(c.conv_bias);
  EXPECT_EQ(c.feat_extract_norm, conv_norm::group);
  EXPECT_EQ(c.feat_extract_activation, "gelu");
  EXPECT_TRUE(c.feat_proj_layer_norm);
  EXPECT_EQ(c.hidden_size, 768);
  EXPECT_EQ(c.num_hidden_layers, 12);
  EXPECT_EQ(c.num_attention_heads, 12);
  EXPECT_EQ(c.intermediate_size, 3072);
  EXPECT_EQ(c.hidden_act, "gelu");
  EXPECT_FALSE(c.do_stable_layer_norm);
  EXPECT_DOUBLE_EQ(c.layer_norm_eps, 1e-5);
  // In this family the key num_conv_pos_embeddings is the kernel width of a single convolution. In
  // data2vec-audio the same key is the number of stacked convolutions, so the reader has to know
  // the family before it can place the value.
  EXPECT_EQ(c.pos_conv_layers, 1);
  EXPECT_EQ(c.pos_conv_kernel, 128);
  EXPECT_EQ(c.num_conv_pos_embedding_groups, 16);
  EXPECT_TRUE(c.pos_conv_weight_norm);

  EXPECT_EQ(c.vocab_size, 32);
  // The blank is the id that vocabulary gives to "<pad>" below, and the delimiter's id 4 is that
  // of "|". Both must index into the 32 entries.
  EXPECT_EQ(c.blank_id, 0);
  EXPECT_EQ(c.word_delimiter_id, 4);
  // vocab.json maps token to id; here the mapping is turned round, with the id as index. Both
  // sizes are fatal checks because the lines below index up to 31.
  ASSERT_EQ(c.vocabulary.size(), 32u);
  ASSERT_EQ(c.dropped.size(), 32u);
  EXPECT_EQ(c.vocabulary[0], "<pad>");
  EXPECT_EQ(c.vocabulary[5], "E");
  EXPECT_EQ(c.vocabulary[27], "'");
  EXPECT_EQ(c.vocabulary[31], "Z");
  // The blank and <s>, </s>, <unk> are not text; the delimiter and the letters are.
  EXPECT_EQ(std::vector<bool>(c.dropped.begin(), c.dropped.begin() + 6),
            (std::vector<bool>{true, true, true, true, false, false}));
  // Id 4, the delimiter, was covered by the comparison of the first six, so this loop starts at
  // the first letter. A failure prints the token and not only its id.
  for (int i = 5; i < 32; ++i) EXPECT_FALSE(c.dropped[i]) << c.vocabulary[i];

  EXPECT_EQ(c.sampling_rate, 16000);
  EXPECT_TRUE(c.do_normalize);
  EXPECT_FALSE(c.return_attention_mask);
  EXPECT_DOUBLE_EQ(c.padding_value, 0.0);
}

TEST_F(ModelConfigTest, TheRelativesSwitchesAndTheClassDefaultsAreRead) {
  // What a large pre-layer-norm model (large-960h-lv60-self), HuBERT and data2vec-audio write,
  // and a config stripped to its model type, which takes transformers' defaults.
  json bare = {{"model_type", "wav2vec2"}};
  // The object is held in a variable because items() refers to it: called on a temporary in the
  // loop's head, it would be left pointing at a destroyed object.
  const json base = base_file("config.json");
  for (const auto& item : base.items()) {
    // A merge patch removes only the keys it names, so the stripped config needs a null for each
    // key the fixture has. Going through the fixture's own keys also covers one added to it later.
    if (item.key() != "model_type") bare[item.key()] = nullptr;
  }
  const struct {
    const char* what;
    // A braced list becomes an object when each element is a pair that starts with a string, and
    // an array otherwise. So {"HubertForCTC"} is a list of one name, as the file format has it.
    json config;
    // A case that leaves this file alone gives json::object() and not {}: the latter is null, and
    // a null merge patch replaces the whole document by null.
    json preprocessor;
    // A plain function pointer is enough, since the lambdas capture nothing and get the
    // configuration as their argument.
    void (*check)(const model_config&);
  } cases[] = {
      {"large, layer norm, pre-layer-norm",
       {{"feat_extract_norm", "layer"},
        {"conv_bias", true},
        {"do_stable_layer_norm", true},
        {"hidden_size", 1024},
        {"num_hidden_layers", 24},
        {"num_attention_heads", 16},
        {"intermediate_size", 4096}},
       {{"return_attention_mask", true}},
       [](const model_config& c) {
         EXPECT_EQ(c.feat_extract_norm, conv_norm::layer);
         EXPECT_TRUE(c.conv_bias);
         EXPECT_TRUE(c.do_stable_layer_norm);
         // The sizes fit together, as the reader demands: 1024 is a multiple of the 16 heads (64
         // each) and of the 16 positional groups.
         EXPECT_EQ(c.hidden_size, 1024);
         EXPECT_EQ(c.num_hidden_layers, 24);
         EXPECT_EQ(c.num_attention_heads, 16);
         EXPECT_EQ(c.intermediate_size, 4096);
         EXPECT_TRUE(c.return_attention_mask);
       }},
      {"HuBERT without the projection's norm",
       {{"model_type", "hubert"},
        {"architectures", {"HubertForCTC"}},
        {"feat_proj_layer_norm", false},
        {"conv_pos_batch_norm", false}},
       json::object(),
       [](const model_config& c) {
         EXPECT_EQ(c.family, model_family::hubert);
         EXPECT_EQ(c.tensor_prefix, "hubert.");
         EXPECT_FALSE(c.feat_proj_layer_norm);
         // With conv_pos_batch_norm false, HuBERT keeps the weight norm. The value true is
         // refused, as the table of refusals below checks.
         EXPECT_TRUE(c.pos_conv_weight_norm);
         EXPECT_EQ(c.pos_conv_kernel, 128);
       }},
      {"data2vec-audio's stacked positional convolutions",
       {{"model_type", "data2vec-audio"},
        {"architectures", {"Data2VecAudioForCTC"}},
        {"feat_extract_norm", nullptr},
        {"do_stable_layer_norm", true},  // not a Data2VecAudioConfig key: it has no effect
        {"num_conv_pos_embeddings", 5},
        {"conv_pos_kernel_size", 19}},
       json::object(),
       [](const model_config& c) {
         EXPECT_EQ(c.family, model_family::data2vec_audio);
         EXPECT_EQ(c.tensor_prefix, "data2vec_audio.");
         // The patch removed feat_extract_norm, so this is the family's default. It differs from
         // wav2vec2's, which is group, so one shared default for both would be wrong.
         EXPECT_EQ(c.feat_extract_norm, conv_norm::layer);
         EXPECT_FALSE(c.do_stable_layer_norm);
         // The 5 comes from num_conv_pos_embeddings and the 19 from conv_pos_kernel_size, a key
         // the other families do not use.
         EXPECT_EQ(c.pos_conv_layers, 5);
         EXPECT_EQ(c.pos_conv_kernel, 19);
         EXPECT_FALSE(c.pos_conv_weight_norm);
       }},
      {"data2vec-audio's defaults",
       {{"model_type", "data2vec-audio"},
        {"architectures", nullptr},
        {"num_conv_pos_embeddings", nullptr}},
       json::object(),
       [](const model_config& c) {
         // Had the null not removed num_conv_pos_embeddings, the fixture's 128 would be read as
         // 128 stacked layers. The case also shows that a config without architectures is
         // accepted.
         EXPECT_EQ(c.pos_conv_layers, 5);
         EXPECT_EQ(c.pos_conv_kernel, 19);
       }},
      {"wav2vec2's defaults",
       bare,
       {{"do_normalize", nullptr},
        {"return_attention_mask", nullptr},
        {"padding_value", nullptr},
        {"sampling_rate", nullptr},
        {"feature_size", nullptr}},
       [](const model_config& c) {
         // Wav2Vec2Config's and Wav2Vec2FeatureExtractor's defaults are base-960h's values.
         EXPECT_EQ(c.conv_layers.size(), 7u);
         EXPECT_EQ(c.conv_layers[0].kernel, 10);
         EXPECT_EQ(c.conv_layers[6].stride, 2);
         EXPECT_EQ(c.feat_extract_norm, conv_norm::group);
         EXPECT_FALSE(c.conv_bias);
         EXPECT_EQ(c.hidden_size, 768);
         EXPECT_EQ(c.num_hidden_layers, 12);
         EXPECT_EQ(c.intermediate_size, 3072);
         EXPECT_DOUBLE_EQ(c.layer_norm_eps, 1e-5);
         EXPECT_EQ(c.pos_conv_kernel, 128);
         EXPECT_EQ(c.num_conv_pos_embedding_groups, 16);
         // vocab.json is not stripped in this case, so the default has to agree with its ids,
         // which run up to 31.
         EXPECT_EQ(c.vocab_size, 32);
         EXPECT_EQ(c.pad_token_id, 0);
         EXPECT_EQ(c.sampling_rate, 16000);
         EXPECT_TRUE(c.do_normalize);
         EXPECT_FALSE(c.return_attention_mask);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    model_config config;
    std::string error;
    // Fatal, so that check() never sees the record of a refused folder; the price is that the
    // cases after a failing one do not run.
    ASSERT_TRUE(
        read_edited({{"config.json", c.config}, {"preprocessor_config.json", c.preprocessor}}, {},
                    &config, &error))
        << error;
    c.check(config);
  }
}

TEST_F(ModelConfigTest, WhatIsNotImplementedOrMalformedIsRefusedByName) {
  // The brackets balance, so the text made from them is valid JSON and its depth of more than 16
  // is the only ground for refusing it.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  std::string big = base_file("config.json").dump();
  // Position 1 is just after the opening brace, so the padding becomes the first member and its
  // comma joins it to the rest. The text stays a valid configuration and fails by size alone: 600
  // * 1024 = 614400 bytes against the limit of 524288.
  big.insert(1, "\"padding\":\"" + std::string(600 * 1024, ' ') + "\",");
  const char* const config = "config.json";
  const char* const vocab = "vocab.json";
  const char* const preprocessor = "preprocessor_config.json";
  // Each case edits one file of base-960h's: a merge patch, or (raw) the whole text.
  const struct {
    const char* what;
    const char* file;
    // A patch should break one rule only. Width 770 leaves 2 over 12 heads. To reach the group
    // check, 780 comes with 13 heads (60 each) but is 48.75 times 16. The pad case swaps the ids 0
    // and 3, since moving "<pad>" alone would put two tokens on id 3.
    json patch;
    // Raw text is for what a json value cannot hold, such as a key given twice, a bad byte or a
    // cut end. An empty string here means that the patch applies, which is why the empty
    // preprocessor file is written as a single space.
    std::string raw;
    // A part of the message is enough. Byte positions in it count from 0: in the invalid UTF-8
    // case, 15 bytes precede wav2vec2 and its 8 letters follow, which puts the bad byte at 23.
    const char* reason;
  } cases[] = {
      // config.json: values the forward pass does not have.
      {"another activation",
       config,
       {{"hidden_act", "relu"}},
       "",
       "config.json: hidden_act \"relu\" is not implemented"},
      {"the tanh GELU in the convolutions",
       config,
       {{"feat_extract_activation", "gelu_new"}},
       "",
       "config.json: feat_extract_activation \"gelu_new\" is not implemented"},
      {"another conv norm",
       config,
       {{"feat_extract_norm", "batch"}},
       "",
       "config.json: feat_extract_norm \"batch\" is not implemented"},
      {"another model",
       config,
       {{"model_type", "speech_to_text"}},
       "",
       "config.json: model_type \"speech_to_text\" is not implemented"},
      {"no model type",
       config,
       {{"model_type", nullptr}},
       "",
       "config.json: model_type is missing"},
      {"adapter layers",
       config,
       {{"add_adapter", true}},
       "",
       "config.json: add_adapter true is not implemented"},
      {"attention adapters",
       config,
       {{"adapter_attn_dim", 16}},
       "",
       "config.json: adapter_attn_dim 16 is not implemented"},
      {"HuBERT's batch-normed positional conv",
       config,
       {{"model_type", "hubert"}, {"architectures", nullptr}, {"conv_pos_batch_norm", true}},
       "",
       "config.json: conv_pos_batch_norm true is not implemented"},
      {"no CTC head",
       config,
       {{"architectures", {"Wav2Vec2ForPreTraining"}}},
       "",
       "config.json: architectures [\"Wav2Vec2ForPreTraining\"] names no CTC head"},
      // config.json: values that contradict each other or are out of range.
      {"six conv kernels for seven layers",
       config,
       {{"conv_kernel", {10, 3, 3, 3, 3, 2}}},
       "",
       "config.json: conv_dim, conv_kernel and conv_stride have 7, 6 and 7 entries"},
      {"a zero stride",
       config,
       {{"conv_stride", {5, 2, 2, 2, 2, 2, 0}}},
       "",
       "config.json: conv_stride must be a list of 1 to 32 integers"},
      {"heads that do not divide the width",
       config,
       {{"hidden_size", 770}},
       "",
       "config.json: hidden_size 770 is not a multiple of num_attention_heads 12"},
      {"groups that do not divide the width",
       config,
       {{"hidden_size", 780}, {"num_attention_heads", 13}},
       "",
       "hidden_size 780 is not a multiple of num_conv_pos_embedding_groups 16"},
      {"a width as text",
       config,
       {{"hidden_size", "768"}},
       "",
       "config.json: hidden_size must be an integer from 1 to 16384, not \"768\""},
      {"a negative width", config, {{"hidden_size", -768}}, "", "hidden_size must be an integer"},
      {"a width as a fraction",
       config,
       {{"hidden_size", 768.5}},
       "",
       "hidden_size must be an integer"},
      {"a width past any model",
       config,
       {{"hidden_size", 1000000000}},
       "",
       "hidden_size must be an integer"},
      {"no layers",
       config,
       {{"num_hidden_layers", 0}},
       "",
       "num_hidden_layers must be an integer from 1"},
      {"a zero epsilon",
       config,
       {{"layer_norm_eps", 0}},
       "",
       "config.json: layer_norm_eps must be a number"},
      {"an epsilon as text",
       config,
       {{"layer_norm_eps", "1e-5"}},
       "",
       "layer_norm_eps must be a number"},
      {"the blank past the vocabulary",
       config,
       {{"pad_token_id", 32}},
       "",
       "config.json: pad_token_id must be an integer from 0 to 31, not 32"},
      {"a switch as text",
       config,
       {{"do_stable_layer_norm", "yes"}},
       "",
       "config.json: do_stable_layer_norm must be true or false, not \"yes\""},
      // vocab.json.
      {"no word delimiter",
       vocab,
       {{"|", nullptr}},
       "",
       "vocab.json: there is no word delimiter \"|\""},
      {"an id past the head",
       vocab,
       {{"Z", 40}},
       "",
       "vocab.json: \"Z\" has the id 40, past config.json's vocab_size 32"},
      {"two tokens on one id",
       vocab,
       {{"Z", 30}},
       "",
       "vocab.json: \"Q\" and \"Z\" have the same id 30"},
      {"a negative id", vocab, {{"Z", -1}}, "", "vocab.json: the id of \"Z\" is negative"},
      {"a vocabulary per language",
       vocab,
       {{"en", {{"a", 1}}}},
       "",
       "vocab.json: the id of \"en\" is {\"a\":1}, not an integer"},
      {"a pad token that is not the blank",
       vocab,
       {{"<pad>", 3}, {"<unk>", 0}},
       "",
       "vocab.json: \"<pad>\" has the id 3 but config.json's pad_token_id (the CTC blank) is 0"},
      // preprocessor_config.json.
      {"another sampling rate",
       preprocessor,
       {{"sampling_rate", 8000}},
       "",
       "preprocessor_config.json: sampling_rate 8000 is not implemented"},
      {"filter-bank features",
       preprocessor,
       {{"feature_size", 80}},
       "",
       "preprocessor_config.json: feature_size 80 is not implemented"},
      {"another extractor",
       preprocessor,
       {{"feature_extractor_type", "Speech2TextFeatureExtractor"}},
       "",
       "preprocessor_config.json: feature_extractor_type \"Speech2TextFeatureExtractor\" is not "
       "implemented"},
      {"a switch as text",
       preprocessor,
       {{"do_normalize", "true"}},
       "",
       "preprocessor_config.json: do_normalize must be true or false"},
      // The files as text.
      {"a megabyte config", config, nullptr, big, "config.json is larger than 524288 bytes"},
      {"a key twice", config, nullptr,
       R"({"model_type":"wav2vec2","hidden_act":"gelu","hidden_act":"relu"})",
       "config.json: the key \"hidden_act\" appears twice in one object"},
      {"nested deep", config, nullptr, "{\"model_type\":\"wav2vec2\",\"x\":" + deep + "}",
       "config.json: nested deeper than 16 levels"},
      {"invalid UTF-8", config, nullptr, "{\"model_type\":\"wav2vec2\xff\"}",
       "config.json: not valid UTF-8 at byte 23"},
      {"a list", config, nullptr, "[]", "config.json: the text is not a JSON object"},
      {"a vocabulary cut short", vocab, nullptr, "{\"<pad>\": 0, \"<s>\"",
       "vocab.json: not valid JSON"},
      {"an empty preprocessor file", preprocessor, nullptr, " ",
       "preprocessor_config.json: not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    model_config read;
    std::string error;
    // Only one of the two maps is filled, so the other two files are base-960h's own and cannot be
    // the cause of the refusal.
    const bool read_it = c.raw.empty() ? read_edited({{c.file, c.patch}}, {}, &read, &error)
                                       : read_edited({}, {{c.file, c.raw}}, &read, &error);
    EXPECT_FALSE(read_it);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // The message has to stay on one line even though it quotes values from the file.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST_F(ModelConfigTest, AMissingFileIsNamed) {
  for (const char* name : {"config.json", "vocab.json", "preprocessor_config.json"}) {
    SCOPED_TRACE(name);
    for (const char* file : {"config.json", "vocab.json", "preprocessor_config.json"}) {
      if (std::string(file) != name) {
        // Writing both others each time also brings back the file that the previous round removed.
        ASSERT_TRUE(write_file(dir_ + "/" + file, read_file(kBase + file)));
      }
    }
    // From the second round on, the file is there from the round before: vocab.json was written
    // while config.json was the missing one. In the first round there is nothing to remove, and
    // the failure is ignored.
    std::remove((dir_ + "/" + name).c_str());
    model_config config;
    std::string error;
    EXPECT_FALSE(read_model_config(dir_, &config, &error));
    // The whole message is compared, so it must start with the bare file name, without the
    // folder's path.
    EXPECT_EQ(error, std::string(name) + " is missing (or a link to nothing)");
  }
}

}  // namespace
