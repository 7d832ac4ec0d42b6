// The forward pass's kernels against naive references computed in double, each over a table of
// shapes: sizes that are and are not multiples of the vector width, strided rows, tiles that do
// and do not divide the frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/wav2vec2/ops/attention.h"
#include "engine/wav2vec2/ops/conv1d.h"
#include "engine/wav2vec2/ops/gelu.h"
#include "engine/wav2vec2/ops/group_norm.h"
#include "engine/wav2vec2/ops/layer_norm.h"
#include "engine/wav2vec2/ops/matmul.h"
#include "engine/wav2vec2/ops/matmul_bf16.h"
#include "engine/wav2vec2/ops/softmax.h"
#include "engine/wav2vec2/ops/vector_math.h"

using namespace velmora::wav2vec2;

namespace {

// Apart from the vector math test, the tests draw operands here, work out the expected output with
// plain loops in double, run the kernel on the same floats and compare through worst_difference.
// Fixed seeds make a failing case repeat with the same numbers. Several kernels write their result
// over their input, so the expected values have to be complete before the kernel is called. Shapes
// come from small tables inside the tests, and SCOPED_TRACE names the shape that failed. The
// bfloat16 variants are held against references whose operands went through rounded_to_bf16 first.
std::vector<float> random_values(size_t n, float scale, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = uniform(generator);
  return v;
}

// Largest |a - b| relative to max(1, |b|).
double worst_difference(const std::vector<float>& a, const std::vector<double>& b) {
  // The divisor makes the measure absolute for small references and relative for large ones: an
  // error of 1e-3 against 100 counts as 1e-5, while 1e-6 against 0.01 stays 1e-6. The loop runs
  // over b, so a must hold at least as many values.
  double worst = 0;
  for (size_t i = 0; i < b.size(); ++i)
    worst = std::fmax(worst, std::fabs(a[i] - b[i]) / std::fmax(1.0, std::fabs(b[i])));
  return worst;
}

// The values as bfloat16 holds them: what the half-precision products multiply.
std::vector<float> rounded_to_bf16(const std::vector<float>& v) {
  // The rounding is done by bf16_copy itself, the function that also prepares the kernels'
  // weights, so the reference and the kernels start from the same 16-bit values.
  const std::vector<uint16_t> half = bf16_copy(v.data(), v.size());
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // A bfloat16 is the upper half of a float: sign, exponent and the top 7 mantissa bits.
    // Shifting it up and leaving zeros below widens it exactly, so 0x3F80 becomes 0x3F800000,
    // which is 1.0.
    const uint32_t bits = static_cast<uint32_t>(half[i]) << 16;
    // memcpy reinterprets the bits without breaking the aliasing rules, as a pointer cast would.
    std::memcpy(&out[i], &bits, sizeof bits);
  }
  return out;
}

// x times the normal distribution function, by way of erf. Far to the right the factor reaches 1
// and the result is x; far to the left it reaches 0.
double gelu_exact(double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }

TEST(Kernels, VectorMathMatchesTheCLibrary) {
  double erf_error = 0, exp_error = 0;
  // About 18000 points. Beyond roughly 4 in either direction erf is almost exactly 1 or -1, so the
  // ends of the range test that the approximation levels off instead of running away.
  for (float x = -9; x <= 9; x += 1e-3f)
    erf_error = std::fmax(erf_error, std::fabs(erf_approx(x) - std::erf(static_cast<double>(x))));
  // Between these ends the true value is a normal, finite float: exp(-87) is about 1.6e-38 and
  // exp(88) about 1.7e38. The error is taken relative to e because the values span some 76 decimal
  // orders.
  for (float x = -87; x <= 88; x += 1e-3f) {
    const double e = std::exp(static_cast<double>(x));
    exp_error = std::fmax(exp_error, std::fabs(exp_approx(x) - e) / e);
  }
  // The erf bound is absolute. The exp bound is relative, about two and a half times float's
  // epsilon of 1.19e-7.
  EXPECT_LT(erf_error, 1e-6);
  EXPECT_LT(exp_error, 3e-7);
  // Far below the range the result must be practically zero. A tiny positive value passes, as a
  // clamp at the smallest normal floats would give; a NaN or a wrapped exponent does not.
  EXPECT_EQ(exp_approx(-1000.0f) < 1e-37f, true);
}

struct matmul_case {
  // The product is m x n and each element sums k terms. The tolerance grows with the square root
  // of k, as rounding errors of random sign do: for k = 6144 it is about 7.9e-4, for k = 1 about
  // 1.1e-5.
  int m, n, k;
  int pad;  // extra floats at the end of each row of every operand
  // When set, b is stored as n rows of k values and matmul_bt is called; otherwise b has k rows of
  // n.
  bool transposed;
  // When set, the product is added to what out already holds; otherwise it replaces it.
  bool accumulate;
};

TEST(Kernels, MatmulMatchesNaiveProducts) {
  const matmul_case cases[] = {{1, 1, 1, 0, false, false},     {7, 5, 3, 0, false, false},
                               {64, 48, 6144, 0, false, true}, {33, 17, 129, 5, false, true},
                               {31, 2304, 16, 3, true, false}, {9, 9, 64, 7, true, true},
                               {200, 32, 768, 0, true, false}};
  for (const matmul_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.m << "x" << c.n << "x" << c.k << " pad " << c.pad
                                    << (c.transposed ? " bt" : "") << (c.accumulate ? " +=" : ""));
    const int lda = c.k + c.pad;
    // The row length of b depends on its layout. The case 33x17x129 with pad 5 has 129 rows of 17
    // + 5 = 22 floats; the transposed 9x9x64 with pad 7 has 9 rows of 64 + 7 = 71.
    const int ldb = (c.transposed ? c.k : c.n) + c.pad;
    const int ldc = c.n + c.pad;
    const std::vector<float> a = random_values(static_cast<size_t>(c.m) * lda, 1, 1);
    const std::vector<float> b =
        random_values(static_cast<size_t>(c.transposed ? c.n : c.k) * ldb, 1, 2);
    // The output starts with random values instead of zeros, so a product that adds where it
    // should replace gives a visibly wrong result.
    std::vector<float> out = random_values(static_cast<size_t>(c.m) * ldc, 1, 3);
    // The whole buffer is copied, padding included, and the loops below write only columns under
    // n. The padding of expected therefore keeps its starting values, and the comparison at the
    // end also catches a kernel that writes past a row.
    std::vector<double> expected(out.begin(), out.end());
    for (int i = 0; i < c.m; ++i)
      for (int j = 0; j < c.n; ++j) {
        // Reads the starting value of out before it is overwritten a few lines down.
        double sum = c.accumulate ? expected[static_cast<size_t>(i) * ldc + j] : 0;
        for (int p = 0; p < c.k; ++p)
          sum += static_cast<double>(a[static_cast<size_t>(i) * lda + p]) *
                 (c.transposed ? b[static_cast<size_t>(j) * ldb + p]
                               : b[static_cast<size_t>(p) * ldb + j]);
        expected[static_cast<size_t>(i) * ldc + j] = sum;
      }
    if (c.transposed) {
      matmul_bt(c.m, c.n, c.k, {a.data(), lda}, {b.data(), ldb}, {out.data(), ldc}, c.accumulate);
    } else {
      matmul(c.m, c.n, c.k, {a.data(), lda}, {b.data(), ldb}, {out.data(), ldc}, c.accumulate);
    }
    // Padding columns are left alone; the rest is within float rounding of a K-term sum.
    EXPECT_LT(worst_difference(out, expected), 1e-5 * std::sqrt(c.k) + 1e-6);
  }
}

// In bfloat16 the products must be those of the rounded operands, summed in single precision:
// the naive reference multiplies the rounded values.
TEST(Kernels, LinearAddsItsBiasAndAccumulatesInPlace) {
  // Odd sizes, which no power-of-two vector width divides, so the leftover rows and columns are
  // exercised too.
  const int rows = 13, in = 37, out = 21;
  const std::vector<float> x = random_values(rows * in, 1, 4);
  const std::vector<float> w = random_values(out * in, 1, 5);
  const std::vector<float> bias = random_values(out, 1, 6);
  for (bool half : {false, true}) {
    // Only the reference gets rounded inputs. The kernel receives x in full precision and has to
    // round it itself, while its weights come already converted. A bfloat16 keeps 8 significant
    // bits, so a reference made from unrounded values would miss the 1e-5 tolerance by far.
    const std::vector<float> xs = half ? rounded_to_bf16(x) : x;
    const std::vector<float> ws = half ? rounded_to_bf16(w) : w;
    const std::vector<uint16_t> w_half = bf16_copy(w.data(), w.size());
    for (bool accumulate : {false, true}) {
      // Drawn anew with the same seed on each pass, since the previous pass overwrote its own y.
      std::vector<float> y = random_values(rows * out, 1, 7);
      std::vector<double> expected(y.size());
      for (int r = 0; r < rows; ++r)
        for (int o = 0; o < out; ++o) {
          // The bias enters once per output whether or not the call accumulates; only the old
          // content of y depends on the flag. It is read here, before the kernel writes to y.
          double sum = bias[o] + (accumulate ? y[r * out + o] : 0.0);
          for (int i = 0; i < in; ++i) sum += static_cast<double>(xs[r * in + i]) * ws[o * in + i];
          expected[r * out + o] = sum;
        }
      if (half) {
        // Passed in empty, so giving it the size it needs is left to the kernel.
        std::vector<uint16_t> scratch;
        linear_bf16(rows, in, out, {x.data(), in}, w_half.data(), bias.data(), {y.data(), out},
                    accumulate, &scratch);
      } else {
        linear(rows, in, out, {x.data(), in}, w.data(), bias.data(), {y.data(), out}, accumulate);
      }
      EXPECT_LT(worst_difference(y, expected), 1e-5)
          << "accumulate " << accumulate << ", bfloat16 " << half;
    }
  }
}

// Each row is normalized on its own. The first run reads rows spaced ld apart and writes them
// tightly packed; the second writes back into the strided input.
TEST(Kernels, LayerNormMatchesNaive) {
  struct layer_norm_case {
    int rows, cols;
    bool affine;
    float offset;  // added to every value: a mean far from zero
  };
  // The 1x1 case has zero variance: the centred value is 0, epsilon keeps the division defined,
  // and the result is just the bias. With offset 100 the values lie between 98 and 102, so the
  // variance comes from small differences of large numbers, where a careless single-precision sum
  // loses digits.
  const layer_norm_case cases[] = {{1, 1, true, 0},    {3, 7, true, 0},      {5, 768, true, 0},
                                   {4, 512, false, 0}, {2, 1024, true, 100}, {6, 33, false, -50}};
  for (const layer_norm_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols);
    const int ld = c.cols + 3;
    std::vector<float> x = random_values(static_cast<size_t>(c.rows) * ld, 2, 8);
    for (float& v : x) v += c.offset;
    const std::vector<float> w = random_values(c.cols, 1, 9), b = random_values(c.cols, 1, 10);
    std::vector<double> expected(static_cast<size_t>(c.rows) * c.cols);
    for (int r = 0; r < c.rows; ++r) {
      double mean = 0, var = 0;
      for (int i = 0; i < c.cols; ++i) mean += x[r * ld + i] / double(c.cols);
      for (int i = 0; i < c.cols; ++i)
        var += (x[r * ld + i] - mean) * (x[r * ld + i] - mean) / c.cols;
      for (int i = 0; i < c.cols; ++i) {
        // The variance is divided by cols, not cols - 1, and epsilon is added under the root; the
        // kernel has to follow both conventions to match.
        const double n = (x[r * ld + i] - mean) / std::sqrt(var + 1e-5);
        expected[r * c.cols + i] = c.affine ? n * w[i] + b[i] : n;
      }
    }
    std::vector<float> y(expected.size());
    // Null pointers for weight and bias stand for the case without an affine step.
    layer_norm(c.rows, c.cols, x.data(), ld, c.affine ? w.data() : nullptr,
               c.affine ? b.data() : nullptr, 1e-5f, y.data(), c.cols);
    EXPECT_LT(worst_difference(y, expected), 2e-5);
    // In place, as the forward pass runs it.
    layer_norm(c.rows, c.cols, x.data(), ld, c.affine ? w.data() : nullptr,
               c.affine ? b.data() : nullptr, 1e-5f, x.data(), ld);
    // Exact equality on purpose: running in place and with another output stride must not change a
    // single bit. The comparison reads y, the result of the first run, because x no longer holds
    // the input.
    for (int r = 0; r < c.rows; ++r)
      for (int i = 0; i < c.cols; ++i) EXPECT_EQ(x[r * ld + i], y[r * c.cols + i]);
  }
}

// Every channel is normalized over all frames. The calls have an order: reset the statistics, feed
// them the tiles, derive the coefficients once, and only then apply them, since no value can be
// normalized before the last frame has been counted.
TEST(Kernels, GroupNormOverTilesMatchesTheWholeWindow) {
  struct group_norm_case {
    int frames, channels, tile;
  };
  // 100 frames in tiles of 7 make 14 full tiles and one of 2 frames. A tile of 4111 is longer than
  // the 3199 frames, so that case runs as a single short tile.
  const group_norm_case cases[] = {{1, 1, 1}, {100, 17, 7}, {3199, 512, 4111}, {2000, 64, 333}};
  for (const group_norm_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames x " << c.channels);
    std::vector<float> x = random_values(static_cast<size_t>(c.frames) * c.channels, 3, 12);
    // Values are stored frame by frame, so i % channels is the channel and channel k gets a mean
    // near k. Statistics credited to a neighbouring channel would shift the result well beyond the
    // tolerance.
    for (size_t i = 0; i < x.size(); ++i) x[i] += static_cast<float>(i % c.channels);  // means
    const std::vector<float> w = random_values(c.channels, 1, 13),
                             b = random_values(c.channels, 1, 14);
    channel_statistics stats;
    reset_statistics(c.channels, &stats);
    // The last tile is cut to the frames that remain, which keeps the reads inside x.
    for (int t0 = 0; t0 < c.frames; t0 += c.tile)
      accumulate_statistics(std::min(c.tile, c.frames - t0),
                            x.data() + static_cast<size_t>(t0) * c.channels, &stats);
    std::vector<float> mean(c.channels), scale(c.channels);
    // The weight goes in here and the bias only into apply_group_norm, so scale has to carry the
    // weight together with the division by the standard deviation.
    group_norm_coefficients(stats, w.data(), 1e-5f, mean.data(), scale.data());
    std::vector<double> expected(x.size());
    for (int ch = 0; ch < c.channels; ++ch) {
      // This mean hides the vector of the same name, so the reference does not lean on the
      // coefficients the kernel computed.
      double mean = 0, var = 0;
      for (int t = 0; t < c.frames; ++t) mean += x[t * c.channels + ch] / double(c.frames);
      for (int t = 0; t < c.frames; ++t) {
        const double d = x[t * c.channels + ch] - mean;
        var += d * d / c.frames;
      }
      for (int t = 0; t < c.frames; ++t)
        expected[t * c.channels + ch] =
            (x[t * c.channels + ch] - mean) / std::sqrt(var + 1e-5) * w[ch] + b[ch];
    }
    // Overwrites x, which is why expected was filled from it beforehand.
    apply_group_norm(c.frames, c.channels, mean.data(), scale.data(), b.data(), x.data());
    EXPECT_LT(worst_difference(x, expected), 2e-5);
  }
}

TEST(Kernels, GeluIsTheExactErfForm) {
  // Sizes just below, at and well above 16 values, plus a single one.
  for (size_t n : {size_t(1), size_t(15), size_t(16), size_t(1000)}) {
    std::vector<float> x = random_values(n, 12, 15);
    // Both far ends are planted by hand: -30 must come out as zero and 30 as 30. The single-value
    // case is too short for them.
    if (n > 2) x[0] = -30, x[1] = 30;
    std::vector<double> expected(n);
    for (size_t i = 0; i < n; ++i) expected[i] = gelu_exact(x[i]);
    gelu(n, x.data());
    EXPECT_LT(worst_difference(x, expected), 1e-6) << n << " values";
  }
  // Four of the 23 floats in each row are padding.
  const int rows = 3, cols = 19, ld = 23;
  std::vector<float> x = random_values(rows * ld, 4, 16);
  const std::vector<float> bias = random_values(cols, 1, 17);
  // The padding goes into the expected values unchanged, so writing beyond cols is caught. Within
  // cols the bias is added before the activation, not after it.
  std::vector<double> expected;
  for (int r = 0; r < rows; ++r)
    for (int i = 0; i < ld; ++i)
      expected.push_back(i < cols ? gelu_exact(x[r * ld + i] + bias[i]) : x[r * ld + i]);
  bias_gelu(rows, cols, bias.data(), x.data(), ld);
  EXPECT_LT(worst_difference(x, expected), 1e-6) << "with a bias, strided";
}

TEST(Kernels, SoftmaxMatchesNaive) {
  struct softmax_case {
    int rows, cols;
    float scale, offset;
  };
  // With an offset of -9000 plain exponentials would all underflow to zero and the division would
  // be 0 / 0. With scale 80 and offset 300 the values reach up to 380, where exp overflows a
  // float.
  const softmax_case cases[] = {
      {1, 1, 1, 0}, {3, 17, 5, 0}, {4, 499, 30, 0}, {2, 1500, 10, -9000}, {5, 64, 80, 300}};
  for (const softmax_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " scale " << c.scale);
    std::vector<float> x = random_values(static_cast<size_t>(c.rows) * c.cols, c.scale, 18);
    for (float& v : x) v += c.offset;
    std::vector<double> expected(x.size());
    for (int r = 0; r < c.rows; ++r) {
      // The start value lies below every finite float. Subtracting the row's maximum makes its
      // largest term exp(0) = 1, so the sum is at least 1 and nothing overflows, while the
      // quotients stay the same.
      double top = -1e300, sum = 0;
      for (int i = 0; i < c.cols; ++i) top = std::fmax(top, x[r * c.cols + i]);
      for (int i = 0; i < c.cols; ++i) sum += std::exp(x[r * c.cols + i] - top);
      for (int i = 0; i < c.cols; ++i)
        expected[r * c.cols + i] = std::exp(x[r * c.cols + i] - top) / sum;
    }
    softmax_rows(c.rows, c.cols, x.data(), c.cols);
    EXPECT_LT(worst_difference(x, expected), 1e-6);
  }
}

// PyTorch's Conv1d over [channels][frames], in double: the layout the weights come in.
std::vector<double> naive_conv(int frames_in, int in, int out, int kernel, int stride, int pad,
                               int groups, const std::vector<float>& x_frames_last,
                               const std::vector<float>& w, const std::vector<float>& bias,
                               int frames_out) {
  // Channels per group on the input and the output side; groups must divide both counts.
  const int ig = in / groups, og = out / groups;
  std::vector<double> y(static_cast<size_t>(frames_out) * out);
  for (int t = 0; t < frames_out; ++t)
    for (int o = 0; o < out; ++o) {
      // An empty bias vector means there is none.
      double sum = bias.empty() ? 0.0 : bias[o];
      // Output o reads only its own group's inputs. With 768 channels in 16 groups both sides have
      // 48 per group, so output 100 belongs to group 2 and reads input channels 96 to 143.
      const int g = o / og;
      for (int c = 0; c < ig; ++c)
        for (int j = 0; j < kernel; ++j) {
          // The input frame under kernel tap j. Frames outside the input count as zeros and are
          // skipped: with a kernel of 8 and a pad of 4, output frame 0 covers frames -4 to 3 and
          // sums only the last four.
          const int s = stride * t + j - pad;
          if (s < 0 || s >= frames_in) continue;
          sum += static_cast<double>(w[(static_cast<size_t>(o) * ig + c) * kernel + j]) *
                 x_frames_last[static_cast<size_t>(s) * in + g * ig + c];
        }
      y[static_cast<size_t>(t) * out + o] = sum;
    }
  return y;
}

TEST(Kernels, FeatureConvolutionsMatchNaive) {
  struct conv_case {
    int in, out, kernel, stride, frames_out;
    bool bias;
  };
  // The last case has a stride of 3 with a kernel of 1, so two of every three input frames must be
  // passed over without being read into the result.
  const conv_case cases[] = {{1, 512, 10, 5, 300, false},  {1, 7, 10, 5, 1, true},
                             {512, 512, 3, 2, 130, false}, {16, 24, 3, 2, 9, true},
                             {512, 512, 2, 2, 64, false},  {5, 3, 2, 2, 4, true},
                             {8, 8, 1, 3, 5, false}};
  for (const conv_case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.in << "->" << c.out << " k" << c.kernel << " s" << c.stride);
    // The shortest input that yields frames_out frames without padding: for kernel 10, stride 5
    // and 300 frames it is 5 * 299 + 10 = 1505. A kernel reading one frame further would leave the
    // buffer.
    const int frames_in = c.stride * (c.frames_out - 1) + c.kernel;
    const std::vector<float> x = random_values(static_cast<size_t>(frames_in) * c.in, 1, 19);
    const std::vector<float> w =
        random_values(static_cast<size_t>(c.out) * c.in * c.kernel, 0.2f, 20);
    // The reference takes the empty vector as no bias; the kernels get a null pointer for the same
    // thing.
    const std::vector<float> bias = c.bias ? random_values(c.out, 1, 21) : std::vector<float>();
    std::vector<float> packed(w.size());
    // Only the kernels see the packed order. The reference keeps reading w as it came, so a
    // mistake in packing shows up as a wrong convolution.
    pack_conv_weight(c.out, c.in, c.kernel, 1, w.data(), packed.data());
    std::vector<float> y(static_cast<size_t>(c.frames_out) * c.out);
    conv1d(c.frames_out, c.in, c.out, c.kernel, c.stride, x.data(), packed.data(),
           c.bias ? bias.data() : nullptr, y.data());
    EXPECT_LT(worst_difference(y, naive_conv(frames_in, c.in, c.out, c.kernel, c.stride, 0, 1, x, w,
                                             bias, c.frames_out)),
              2e-5);
    // In bfloat16 (over several channels): the products of the rounded operands.
    if (c.in == 1) continue;
    // Rounding works value by value, so converting after packing gives the same weights as the
    // reference's rounding of the unpacked w.
    const std::vector<uint16_t> packed_half = bf16_copy(packed.data(), packed.size());
    std::vector<uint16_t> scratch;
    // y still holds the single-precision result, so this also shows that the kernel replaces its
    // output instead of adding to it.
    conv1d_bf16(c.frames_out, c.in, c.out, c.kernel, c.stride, x.data(), packed_half.data(),
                c.bias ? bias.data() : nullptr, y.data(), &scratch);
    EXPECT_LT(
        worst_difference(y, naive_conv(frames_in, c.in, c.out, c.kernel, c.stride, 0, 1,
                                       rounded_to_bf16(x), rounded_to_bf16(w), bias, c.frames_out)),
        2e-5)
        << "bfloat16";
  }
}

TEST(Kernels, PositionalConvolutionKeepsTheFrameCount) {
  struct positional_case {
    int frames, channels, groups, kernel, tile;
  };
  // Tiles longer than the input, tiles leaving a remainder (10 frames by 3 end in a tile of 1), an
  // odd kernel of 19, and a single frame under a kernel of 5, where most taps fall on padding.
  const positional_case cases[] = {{49, 768, 16, 128, 128}, {10, 16, 4, 8, 3},
                                   {200, 64, 4, 128, 64},   {25, 32, 4, 19, 7},
                                   {1, 8, 2, 5, 4},         {6, 12, 3, 16, 2}};
  for (const positional_case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.frames << " frames, kernel " << c.kernel << ", tile " << c.tile);
    const int ig = c.channels / c.groups;
    const std::vector<float> x = random_values(static_cast<size_t>(c.frames) * c.channels, 1, 22);
    const std::vector<float> w =
        random_values(static_cast<size_t>(c.channels) * ig * c.kernel, 0.1f, 23);
    const std::vector<float> bias = random_values(c.channels, 1, 24);
    std::vector<float> packed(w.size());
    pack_conv_weight(c.channels, ig, c.kernel, c.groups, w.data(), packed.data());
    // The scratch size is asked for with the same frames, channels, groups, kernel and tile as the
    // run below; the two calls have to agree, or the buffer may be too short.
    std::vector<float> scratch(
        grouped_conv1d_scratch(c.frames, c.channels, c.groups, c.kernel, c.tile));
    std::vector<float> y(static_cast<size_t>(c.frames) * c.channels);
    grouped_conv1d_same(c.frames, c.channels, c.groups, c.kernel, x.data(), packed.data(),
                        bias.data(), y.data(), c.tile, scratch.data());
    // transformers pads kernel / 2 on both sides; an even kernel's extra last frame is dropped,
    // which is the same as computing only the first `frames` frames.
    EXPECT_LT(worst_difference(y, naive_conv(c.frames, c.channels, c.channels, c.kernel, 1,
                                             c.kernel / 2, c.groups, x, w, bias, c.frames)),
              2e-5);
  }
}

TEST(Kernels, AttentionMatchesNaivePerHead) {
  struct attention_case {
    int frames, hidden, heads, tile;
  };
  const attention_case cases[] = {
      {1, 8, 2, 4}, {7, 16, 2, 3}, {149, 768, 12, 256}, {200, 768, 12, 128}, {50, 96, 4, 50}};
  for (const attention_case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.frames << " frames, " << c.heads << " heads, tile " << c.tile);
    // Values per head, 64 for 768 over 12; heads must divide hidden.
    const int d = c.hidden / c.heads;
    // One row per frame holds its query, key and value one after the other, hidden floats each.
    // For 768 over 12 heads, head 2 has its query at 128, its key at 896 and its value at 1664.
    const std::vector<float> qkv =
        random_values(static_cast<size_t>(c.frames) * 3 * c.hidden, 2, 25);
    std::vector<double> expected(static_cast<size_t>(c.frames) * c.hidden);
    for (int h = 0; h < c.heads; ++h)
      for (int t = 0; t < c.frames; ++t) {
        std::vector<double> p(c.frames);
        double top = -1e300, sum = 0;
        for (int s = 0; s < c.frames; ++s) {
          // The score is the bare dot product with no division by the root of d, so any such
          // scaling must already be in the queries or keys handed to the kernel.
          double dot = 0;
          for (int i = 0; i < d; ++i)
            dot += static_cast<double>(qkv[(size_t)t * 3 * c.hidden + h * d + i]) *
                   qkv[(size_t)s * 3 * c.hidden + c.hidden + h * d + i];
          p[s] = dot;
          top = std::fmax(top, dot);
        }
        // Turns the scores into exponentials and sums them in one pass; dividing by the sum waits
        // until the values are mixed below.
        for (int s = 0; s < c.frames; ++s) sum += (p[s] = std::exp(p[s] - top));
        for (int i = 0; i < d; ++i) {
          double v = 0;
          for (int s = 0; s < c.frames; ++s)
            v += p[s] / sum * qkv[(size_t)s * 3 * c.hidden + 2 * c.hidden + h * d + i];
          expected[(size_t)t * c.hidden + h * d + i] = v;
        }
      }
    std::vector<float> context(expected.size());
    // Room for one tile of query frames against all frames, shared by the heads: 128 x 200 scores
    // in the fourth case instead of 200 x 200. A tile longer than the input needs only frames
    // rows.
    std::vector<float> scores(static_cast<size_t>(std::min(c.tile, c.frames)) * c.frames);
    self_attention(c.frames, c.hidden, c.heads, qkv.data(), context.data(), c.tile, scores.data());
    EXPECT_LT(worst_difference(context, expected), 2e-5);
  }
}

}  // namespace
