/*
 * Runs the matrix products through one checked call to oneDNN, gemm, which differs between callers
 * only in whether b is transposed. linear builds on it by placing the bias in the output first and
 * letting the product add to it. The thread setting applies to the calling thread, so it has to be
 * made there before the products.
 */
#include "engine/wav2vec2/ops/matmul.h"

#include <dnnl.h>
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmora::wav2vec2 {

namespace {

void gemm(char transb, int m, int n, int k, const_matrix a, const_matrix b, out_matrix c,
          bool accumulate) {
  if (m == 0 || n == 0) return;
  // A sum over no terms is zero, so c is cleared, or left as it is when accumulating. Clearing
  // goes row by row because ld may exceed n, and the floats between rows belong to others.
  if (k == 0) {
    if (!accumulate)
      for (int r = 0; r < m; ++r)
        std::memset(c.data + static_cast<size_t>(r) * c.ld, 0, sizeof(float) * n);
    return;
  }
  dnnl_status_t status = dnnl_sgemm('N', transb, m, n, k, 1.0f, a.data, a.ld, b.data, b.ld,
                                    accumulate ? 1.0f : 0.0f, c.data, c.ld);
  // Only arguments that the forward pass gets wrong make the GEMM refuse (a leading dimension
  // shorter than a row); there is no recovering from that mid-window.
  if (status != dnnl_success) {
    std::fprintf(stderr,
                 "wav2vec2: dnnl_sgemm(%c, %d, %d, %d, lda %d, ldb %d, ldc %d) failed: %d\n",
                 transb, m, n, k, a.ld, b.ld, c.ld, static_cast<int>(status));
    std::abort();
  }
}

}  // namespace

void matmul(int m, int n, int k, const_matrix a, const_matrix b, out_matrix c, bool accumulate) {
  gemm('N', m, n, k, a, b, c, accumulate);
}

void matmul_bt(int m, int n, int k, const_matrix a, const_matrix b, out_matrix c, bool accumulate) {
  gemm('T', m, n, k, a, b, c, accumulate);
}

void put_bias_rows(int rows, int out, const float* bias, out_matrix y, bool accumulate) {
  for (int r = 0; r < rows; ++r) {
    float* row = y.data + static_cast<size_t>(r) * y.ld;
    if (accumulate) {
      for (int o = 0; o < out; ++o) row[o] += bias[o];
    } else {
      std::memcpy(row, bias, sizeof(float) * out);
    }
  }
}

void linear(int rows, int in, int out, const_matrix x, const float* w, const float* bias,
            out_matrix y, bool accumulate) {
  if (bias) {
    put_bias_rows(rows, out, bias, y, accumulate);
    // y now holds the bias, so the product must add to it even if the caller asked to overwrite.
    // With 5 in y, bias 2 and product 3, the result is 10 when accumulating and 5 when not.
    accumulate = true;
  }
  gemm('T', rows, out, in, x, const_matrix{w, in}, y, accumulate);
}

void use_one_thread_for_matmuls() {
  if (omp_get_max_threads() != 1) omp_set_num_threads(1);
}

int matmul_threads() { return omp_get_max_threads(); }

const char* matmul_library_version() {
  // The library's own answer, not its header's: Debian may update one without the other.
  static const std::string text = [] {
    const dnnl_version_t* v = dnnl_version();
    return "oneDNN " + std::to_string(v->major) + "." + std::to_string(v->minor) + "." +
           std::to_string(v->patch);
  }();
  // The string is static, so the pointer stays valid after the return and callers must not free
  // it.
  return text.c_str();
}

}  // namespace velmora::wav2vec2
