// Matrix products of the forward pass, on oneDNN's single-precision GEMM. Row-major, every
// matrix with its own leading dimension, so that a head's columns of the fused q/k/v rows or a
// convolution's strided input rows are used in place, never copied.
#ifndef VELMORA_ENGINE_WAV2VEC2_OPS_MATMUL_H_
#define VELMORA_ENGINE_WAV2VEC2_OPS_MATMUL_H_

namespace velmora::wav2vec2 {

// A plain row-major matrix argument: element (r, c) at data[r * ld + c].
struct const_matrix {
  const float* data = nullptr;
  int ld = 0;
};
struct out_matrix {
  float* data = nullptr;
  int ld = 0;
};

// c = a · b (+ c when accumulate), with a [m × k] and b [k × n].
void matmul(int m, int n, int k, const_matrix a, const_matrix b, out_matrix c, bool accumulate);

// c = a · bᵀ (+ c when accumulate), with a [m × k] and b [n × k]: PyTorch's Linear weight
// [out × in] as stored, and a head's keys.
void matmul_bt(int m, int n, int k, const_matrix a, const_matrix b, out_matrix c, bool accumulate);

// y = x · wᵀ + bias for `rows` frames: a Linear(in → out) with w [out × in] and bias [out]
// (may be null). With accumulate, y += x · wᵀ + bias (a residual connection in place).
void linear(int rows, int in, int out, const_matrix x, const float* w, const float* bias,
            out_matrix y, bool accumulate);

// Writes bias [out] into each of y's rows (adds it, with accumulate): a linear map's products
// then accumulate onto it, with no second pass over y.
void put_bias_rows(int rows, int out, const float* bias, out_matrix y, bool accumulate);

// Makes the matrix products of the calling thread use that thread alone. oneDNN runs its GEMM
// on OpenMP, which would otherwise start a team of one thread per core for each product; a
// decoder is single-threaded and parallelism is windows side by side. Cheap: the forward pass
// calls it on every window, since the setting belongs to the thread that runs it.
void use_one_thread_for_matmuls();

// The number of threads a matrix product started from the calling thread would use.
int matmul_threads();

// The version of the oneDNN library that runs the products, "oneDNN 2.6.3", for the system
// line.
const char* matmul_library_version();

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_OPS_MATMUL_H_
