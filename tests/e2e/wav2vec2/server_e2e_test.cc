// The built server on the neural model: `velmora-server -m <model folder>` answers /inference
// with the transcript, /load goes from the folder to the pocketsphinx manifest and back, and
// damaged model folders are refused by the model checker at four decoders while the model
// that serves goes on serving.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/http_session.h"
#include "tests/support/librivox.h"
#include "tests/support/running_server.h"
#include "tests/support/temp_files.h"

namespace {

std::string model_folder() {
  const char* folder = std::getenv("VELMORA_WAV2VEC2_MODEL");
  return folder == nullptr ? std::string() : folder;
}

// The words of a clip's transcription, with the answer's body when it failed.
struct transcript {
  int status = 0;
  std::string text;
};

transcript transcribe(server_process& server, const librivox_clip& clip) {
  auto answer = post_form(server, "/inference",
                          {file_part(read_file(clip.path)), form_field("response_format", "text")});
  if (!answer) return {};
  return {answer->status, answer->body};
}

std::string load(server_process& server, const std::string& model) {
  auto answer = post_form(server, "/load", {form_field("model", model)});
  return answer ? answer->body : "no answer";
}

// The clips' words wrong, of all their words.
size_t errors_on_clips(server_process& server, size_t* words) {
  size_t errors = 0;
  *words = 0;
  for (const librivox_clip& clip : librivox_clips()) {
    const transcript t = transcribe(server, clip);
    EXPECT_EQ(t.status, 200) << t.text;
    const std::vector<std::string> reference = words_of(clip.transcript);
    errors += word_errors(reference, words_of(t.text));
    *words += reference.size();
  }
  return errors;
}

TEST(NeuralServer, ServesAModelFolderAndLoadsBetweenTheKinds) {
  ASSERT_FALSE(model_folder().empty()) << "ctest's fetch step sets VELMORA_WAV2VEC2_MODEL";
  running_server server({"-m", model_folder(), "-t", "2"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  size_t words = 0;
  const size_t neural = errors_on_clips(server.process, &words);
  EXPECT_LE(neural, words * 6 / 100) << "at most 6 % of the words wrong";
  const librivox_clip clip = librivox_clip_named("0870");
  const transcript first = transcribe(server.process, clip);

  // To pocketsphinx's manifest: its own transcripts, a good many more words wrong.
  EXPECT_EQ(load(server.process, shipped_model_path()), "Load was successful!");
  const size_t pocketsphinx = errors_on_clips(server.process, &words);
  EXPECT_GT(pocketsphinx, neural);
  EXPECT_LE(pocketsphinx, words / 2) << "still speech recognised";

  // And back to the folder: the same answers as before.
  EXPECT_EQ(load(server.process, model_folder()), "Load was successful!");
  const transcript again = transcribe(server.process, clip);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.text, first.text);
}

std::string real_path(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return "(" + path + " not found)";
  const std::string resolved = real;
  std::free(real);
  return resolved;
}

// The model by its hub name, from the cache that the fixture step filled with the hub's own
// client: offline, so that nothing but that cache can serve it. /load takes the name back
// without --allow-fetch, since it is cached; /health names the snapshot folder that serves.
TEST(NeuralServer, ServesTheModelByItsHubNameFromTheCache) {
  ASSERT_FALSE(model_folder().empty()) << "ctest's fetch step sets VELMORA_WAV2VEC2_MODEL";
  const std::string name = "hf:facebook/wav2vec2-base-960h";
  running_server server({"-m", name}, {"HF_HUB_OFFLINE=1"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const librivox_clip clip = librivox_clip_named("0880");
  const transcript first = transcribe(server.process, clip);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(words_of(first.text), words_of(clip.transcript));
  // /health and /metrics name the model with the commit that serves and its kind.
  const std::string snapshot = real_path(model_folder());
  const std::string exact = name + "@" + snapshot.substr(snapshot.rfind('/') + 1);
  auto health = client_for(server.process)->Get("/health");
  ASSERT_TRUE(health);
  const nlohmann::json fields = nlohmann::json::parse(health->body);
  EXPECT_EQ(real_path(fields.value("model", "")), snapshot);
  EXPECT_EQ(fields.value("model_name", ""), exact);
  EXPECT_EQ(fields.value("model_kind", ""), "wav2vec2");
  const auto metrics_line = [&] {
    auto metrics = client_for(server.process)->Get("/metrics");
    if (!metrics) return std::string("no answer");
    const size_t at = metrics->body.find("\nvelmora_model_info{");
    if (at == std::string::npos) return metrics->body;
    return metrics->body.substr(at + 1, metrics->body.find('\n', at + 1) - at - 1);
  };
  EXPECT_EQ(metrics_line(), "velmora_model_info{name=\"" + exact + "\",kind=\"wav2vec2\"} 1");

  EXPECT_EQ(load(server.process, shipped_model_path()), "Load was successful!");
  EXPECT_EQ(metrics_line(),
            "velmora_model_info{name=\"" + shipped_model_path() + "\",kind=\"pocketsphinx\"} 1");
  EXPECT_EQ(load(server.process, name), "Load was successful!");
  EXPECT_EQ(metrics_line(), "velmora_model_info{name=\"" + exact + "\",kind=\"wav2vec2\"} 1");
  // systemctl reload's SIGHUP loads it again by its name at that commit, which it keeps.
  ASSERT_EQ(kill(server.process.pid, SIGHUP), 0);
  EXPECT_TRUE(
      wait_for_output(server.process, "SIGHUP: reloaded the model " + exact + "\n", false, 120))
      << server_stdout(server.process) << server_stderr(server.process);
  EXPECT_EQ(metrics_line(), "velmora_model_info{name=\"" + exact + "\",kind=\"wav2vec2\"} 1");
  const transcript again = transcribe(server.process, clip);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.text, first.text);
}

TEST(NeuralServer, BeamSizeFiveAnswersWithTheWordModelsSearch) {
  ASSERT_FALSE(model_folder().empty()) << "ctest's fetch step sets VELMORA_WAV2VEC2_MODEL";
  running_server server({"-m", model_folder(), "-t", "2"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  // sphinxtrain's sa1: greedy decoding runs "wash water" together, the search with the word
  // model does not (the engine's tests compare the two in full).
  const std::string sa1 =
      read_file("/usr/lib/x86_64-linux-gnu/sphinxtrain/python/cmusphinx/test/sa1.wav");
  ASSERT_FALSE(sa1.empty()) << "sa1.wav (sphinxtrain)";
  const auto text_with = [&](const char* beam_size) {
    auto answer = post_form(server.process, "/inference",
                            {file_part(sa1), form_field("response_format", "text"),
                             form_field("beam_size", beam_size)});
    EXPECT_TRUE(static_cast<bool>(answer));
    if (!answer) return std::string();
    EXPECT_EQ(answer->status, 200) << answer->body;
    return answer->body;
  };
  const std::string searched = text_with("5");
  EXPECT_NE(searched.find("greasy wash water all year"), std::string::npos) << searched;
  const std::string greedy = text_with("1");
  EXPECT_NE(greedy.find("greasy washwater"), std::string::npos) << greedy;
}

TEST(NeuralServer, DamagedModelFoldersAreRefusedAndTheModelServingStays) {
  ASSERT_FALSE(model_folder().empty()) << "ctest's fetch step sets VELMORA_WAV2VEC2_MODEL";
  const std::string scratch = make_temp_dir("velmora-neural-damaged-");
  ASSERT_FALSE(scratch.empty());
  const std::string folder = model_folder();
  const std::string config = read_file(folder + "/config.json");
  const std::string weights_start = [&] {
    // The header and the first tensors: a file cut short.
    std::string all;
    FILE* f = std::fopen((folder + "/model.safetensors").c_str(), "rb");
    if (f == nullptr) return all;
    all.resize(4 << 20);
    all.resize(std::fread(&all[0], 1, all.size(), f));
    std::fclose(f);
    return all;
  }();
  ASSERT_EQ(weights_start.size(), size_t{4} << 20);
  std::string relu = config;
  const size_t act = relu.find("\"hidden_act\": \"gelu\"");
  ASSERT_NE(act, std::string::npos) << config;
  relu.replace(act, 20, "\"hidden_act\": \"relu\"");

  const struct {
    const char* name;
    std::string config;
    std::string weights;  // empty: none
    const char* reason;   // part of the line that names the problem
  } cases[] = {
      {"weights cut short", config, weights_start, "model.safetensors"},
      {"an activation not implemented", relu, weights_start, "hidden_act \"relu\""},
      {"no weights", config, "", "model.safetensors is missing"},
  };

  running_server server({"-m", folder, "-t", "4"});
  ASSERT_TRUE(server.started) << server_stderr(server.process);
  const librivox_clip clip = librivox_clip_named("0880");
  const transcript before = transcribe(server.process, clip);
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(words_of(before.text), words_of(clip.transcript));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string damaged = scratch + "/" + std::to_string(&c - cases);
    ASSERT_EQ(mkdir(damaged.c_str(), 0700), 0);
    ASSERT_TRUE(write_file(damaged + "/config.json", c.config));
    for (const char* name : {"vocab.json", "preprocessor_config.json"}) {
      ASSERT_TRUE(write_file(damaged + "/" + name, read_file(folder + "/" + name)));
    }
    if (!c.weights.empty()) {
      ASSERT_TRUE(write_file(damaged + "/model.safetensors", c.weights));
    }
    const size_t err_before = server_stderr(server.process).size();
    EXPECT_EQ(load(server.process, damaged), R"({"error":"failed to load model"})");
    const std::string said = server_stderr(server.process).substr(err_before);
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    std::cout << said;
    const transcript after = transcribe(server.process, clip);
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.text, before.text) << "the neural model still serves";
  }
  remove_tree(scratch);
}

}  // namespace
