// Our forward pass against the reference implementation (transformers' Wav2Vec2ForCTC with
// PyTorch, fp32) on one LibriVox clip: the logits that make_reference_logits.py wrote, within
// 1e-3 everywhere, and the same greedy transcript.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "engine/wav2vec2/decoder.h"
#include "engine/wav2vec2/forward.h"
#include "engine/wav2vec2/ops/matmul.h"
#include "tests/support/forward_test_support.h"
#include "tests/support/librivox.h"

using namespace velmora::wav2vec2;

namespace {

// The expected result comes from two files with a common prefix, one of text with the counts and
// the transcript, one of raw floats. The test loads them, decodes the same clip and first requires
// equal shapes, since the comparison walks both logit arrays with one index. Then it looks for the
// largest deviation and compares the greedy words.
struct reference {
  int frames = 0;
  int vocab = 0;
  std::string transcript;  // upper case, as the processor decodes
  std::vector<float> logits;
};

reference read_reference(const std::string& prefix) {
  reference r;
  std::ifstream text(prefix + ".txt");
  text >> r.frames >> r.vocab;
  // Skips the line end left after the two numbers; without it getline would return an empty
  // transcript.
  text.ignore();
  std::getline(text, r.transcript);
  std::ifstream data(prefix + ".f32", std::ios::binary);
  r.logits.resize(static_cast<size_t>(r.frames) * r.vocab);
  data.read(reinterpret_cast<char*>(r.logits.data()), r.logits.size() * sizeof(float));
  // A missing or short file empties the logits, so the test stops at its size check instead of
  // comparing against zeros.
  if (!data) r.logits.clear();
  return r;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(ReferenceLogits, MatchTransformersOnALibriVoxClip) {
  const reference ref = read_reference(std::string(VELMORA_WAV2VEC2_FIXTURES) + "/reference_0880");
  ASSERT_EQ(ref.vocab, 32);
  ASSERT_EQ(ref.logits.size(), static_cast<size_t>(ref.frames) * ref.vocab);
  const auto model = base_model();
  ASSERT_TRUE(model);
  std::string error;
  auto decoder = make_wav2vec2_decoder(model, 32, &error);
  ASSERT_TRUE(decoder) << error;

  const std::vector<float> samples = read_clip(librivox_clip_named("0880").path);
  std::vector<float> logits;
  int frames = 0;
  ASSERT_TRUE(
      compute_logits(decoder.get(), samples.data(), samples.size(), &logits, &frames, &error))
      << error;
  ASSERT_EQ(frames, ref.frames);
  double worst = 0;
  size_t worst_at = 0;
  for (size_t i = 0; i < logits.size(); ++i) {
    const double d = std::fabs(logits[i] - ref.logits[i]);
    if (!(d <= worst)) {
      worst = d;
      worst_at = i;
    }
  }
  // Logits lie frame by frame, so with 32 tokens index 70 is frame 2, token 6.
  EXPECT_LE(worst, 1e-3) << "at frame " << worst_at / ref.vocab << ", token "
                         << worst_at % ref.vocab << ": ours " << logits[worst_at] << ", reference "
                         << ref.logits[worst_at];
  EXPECT_EQ(words_text(greedy_ctc_words(logits.data(), frames, model->config)),
            lower(ref.transcript));
  // The decoder ran its products on its own thread alone.
  EXPECT_EQ(matmul_threads(), 1);
}

}  // namespace
