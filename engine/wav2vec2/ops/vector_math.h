// erf and exp written so that a compiler can vectorise the loops that call them: no branches,
// no library calls, no errno. The C library's scalar std::erf and std::exp made the element-wise
// part of a window cost six times what these do (measured on a 10 s window: 250 ms against
// 39 ms). Both are accurate to a few units in the last place of a float over the range the
// network uses (tests/engine/wav2vec2/ops compares them with the C library's).
#ifndef VELMORA_ENGINE_WAV2VEC2_OPS_VECTOR_MATH_H_
#define VELMORA_ENGINE_WAV2VEC2_OPS_VECTOR_MATH_H_

#include <cstdint>
#include <cstring>

namespace velmora::wav2vec2 {

// erf(x) as a rational function x·P(x²)/Q(x²) on [-4, 4], outside which a float's erf is ±1
// (the approximation that Eigen and TensorFlow use for float).
inline float erf_approx(float x) {
  x = x < -4.0f ? -4.0f : (x > 4.0f ? 4.0f : x);
  const float x2 = x * x;
  float p = x2 * -2.72614225801306e-10f + 2.77068142495902e-08f;
  p = x2 * p + -2.10102402082508e-06f;
  p = x2 * p + -5.69250639462346e-05f;
  p = x2 * p + -7.34990630326855e-04f;
  p = x2 * p + -2.95459980854025e-03f;
  p = x2 * p + -1.60960333262415e-02f;
  p = x * p;
  float q = x2 * -1.45660718464996e-05f + -2.13374055278905e-04f;
  q = x2 * q + -1.68282697438203e-03f;
  q = x2 * q + -7.37332916720468e-03f;
  q = x2 * q + -1.42647390514189e-02f;
  return p / q;
}

// exp(x) by x = k·ln 2 + r, |r| ≤ ln 2 / 2, a degree-6 polynomial for e^r (Cephes' expf) and
// 2^k put into the exponent bits. Inputs below -87.3 give 0's neighbourhood (e^-87.3, the
// smallest normal float), above 88.7 the largest float's: softmax only sees x ≤ 0.
inline float exp_approx(float x) {
  x = x < -87.3f ? -87.3f : (x > 88.7f ? 88.7f : x);
  // Round to nearest by adding and removing 1.5·2^23 (exact for |x·log2 e| < 2^22).
  const float shifter = 12582912.0f;
  float k = x * 1.44269504088896341f + shifter;
  int32_t ki;
  std::memcpy(&ki, &k, sizeof ki);
  k -= shifter;
  ki -= 0x4B400000;  // the bits of the shifter: ki is now k as an integer
  const float r = x - k * 0.693359375f - k * -2.12194440e-4f;
  const float r2 = r * r;
  float y = 1.9875691500e-4f * r + 1.3981999507e-3f;
  y = y * r + 8.3334519073e-3f;
  y = y * r + 4.1665795894e-2f;
  y = y * r + 1.6666665459e-1f;
  y = y * r + 5.0000001201e-1f;
  y = y * r2 + r + 1.0f;
  const int32_t bits = (ki + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return y * scale;
}

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_OPS_VECTOR_MATH_H_
