#include "engine/wav2vec2/ops/matmul_bf16.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dnnl.hpp>

namespace velmora::wav2vec2 {

namespace {

uint16_t to_bf16(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  bits += 0x7fffu + ((bits >> 16) & 1u);
  return static_cast<uint16_t>(bits >> 16);
}

const dnnl::engine& cpu_engine() {
  static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

// One product primitive per shape, its row count and output stride given at each run: made
// once (oneDNN's own cache would make it again in a microsecond or two per call) and kept for
// the thread. b is [k × n], dense: row-major, or transposed (a Linear's [n × k] weight).
struct shape {
  int k = 0, n = 0, lda = 0;
  bool b_transposed = false;
  bool accumulate = false;
  bool operator==(const shape& o) const {
    return k == o.k && n == o.n && lda == o.lda && b_transposed == o.b_transposed &&
           accumulate == o.accumulate;
  }
};

dnnl::memory::desc b_desc(const shape& s) {
  using dt = dnnl::memory::data_type;
  return dnnl::memory::desc(
      {s.k, s.n}, dt::bf16,
      s.b_transposed ? dnnl::memory::format_tag::ba : dnnl::memory::format_tag::ab);
}

dnnl::matmul& product_for(const shape& s) {
  thread_local std::vector<std::pair<shape, dnnl::matmul>> made;
  for (auto& p : made) {
    if (p.first == s) return p.second;
  }
  using dt = dnnl::memory::data_type;
  const dnnl::memory::dim any = DNNL_RUNTIME_DIM_VAL;
  const dnnl::memory::desc src({any, s.k}, dt::bf16, {s.lda, 1});
  const dnnl::memory::desc dst({any, s.n}, dt::f32, {any, 1});
  dnnl::primitive_attr attr;
  if (s.accumulate) {
    dnnl::post_ops sum;
    sum.append_sum(1.0f);
    attr.set_post_ops(sum);
  }
  const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, b_desc(s), dst), attr,
                                        cpu_engine());
  made.emplace_back(s, dnnl::matmul(pd));
  return made.back().second;
}

void run_product(int m, const shape& s, const uint16_t* a, const uint16_t* b, out_matrix c) {
  using dt = dnnl::memory::data_type;
  try {
    dnnl::matmul& product = product_for(s);
    const dnnl::memory src({{m, s.k}, dt::bf16, {s.lda, 1}}, cpu_engine(),
                           const_cast<uint16_t*>(a));
    const dnnl::memory weights(b_desc(s), cpu_engine(), const_cast<uint16_t*>(b));
    const dnnl::memory dst({{m, s.n}, dt::f32, {c.ld, 1}}, cpu_engine(), c.data);
    // The products run on the calling thread: one stream of its own serves them all.
    thread_local dnnl::stream stream(cpu_engine());
    product.execute(stream,
                    {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_DST, dst}});
    stream.wait();
  } catch (const dnnl::error& e) {
    // As the single-precision products: only shapes the forward pass gets wrong are refused.
    std::fprintf(stderr, "wav2vec2: bfloat16 product (%d × %d · %d × %d) failed: %s\n", m, s.k, s.k,
                 s.n, e.what());
    std::abort();
  }
}

}  // namespace

bool fast_bf16_products() {
  const unsigned isa = static_cast<unsigned>(dnnl_get_effective_cpu_isa());
  const unsigned wanted = static_cast<unsigned>(dnnl_cpu_isa_avx512_core_bf16);
  return (isa & wanted) == wanted;
}

void round_rows_bf16(int rows, int n, const_matrix x, uint16_t* out) {
  for (int r = 0; r < rows; ++r) {
    const float* from = x.data + static_cast<size_t>(r) * x.ld;
    uint16_t* to = out + static_cast<size_t>(r) * n;
    for (int i = 0; i < n; ++i) to[i] = to_bf16(from[i]);
  }
}

void matmul_bf16(int m, int n, int k, const uint16_t* a, int lda, const uint16_t* b, out_matrix c,
                 bool accumulate) {
  if (m == 0 || n == 0) return;
  run_product(m, shape{k, n, lda, false, accumulate}, a, b, c);
}

std::vector<uint16_t> bf16_copy(const float* x, size_t n) {
  std::vector<uint16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = to_bf16(x[i]);
  return out;
}

void linear_bf16(int rows, int in, int out, const_matrix x, const uint16_t* w, const float* bias,
                 out_matrix y, bool accumulate, std::vector<uint16_t>* scratch) {
  if (rows == 0 || out == 0) return;
  if (bias) {
    put_bias_rows(rows, out, bias, y, accumulate);
    accumulate = true;
  }
  scratch->resize(static_cast<size_t>(rows) * in);
  round_rows_bf16(rows, in, x, scratch->data());
  run_product(rows, shape{in, out, in, true, accumulate}, scratch->data(), w, y);
}

}  // namespace velmora::wav2vec2
