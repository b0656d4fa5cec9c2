// The dense layers of a network: eight rows by eight outputs at a time, in
// eight-wide vectors held in registers across the whole sum. Every output
// element is produced by the same instructions wherever its row and column
// fall (callers pad rows and outputs to multiples of eight), so the product
// and the sum are fused into one rounding exactly where the CPU's kernels
// have FMA, and alike for every element: bits never depend on a row's block.
#include "curve/mos_utils/native_program.hpp"

#include <cstring>

namespace zemlon::mos_utils::native {

namespace {

typedef double d8 __attribute__((vector_size(64)));

inline __attribute__((always_inline)) d8 load(const double* p) {
  d8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline __attribute__((always_inline)) void store(double* p, d8 v) { std::memcpy(p, &v, sizeof v); }

inline __attribute__((always_inline)) void dense8(const double* __restrict in, std::size_t rows, std::size_t n_in,
                                                  const double* __restrict W, const double* __restrict b,
                                                  std::size_t n_out, double* __restrict out) {
  for (std::size_t r = 0; r < rows; r += 8) {
    const double* x = in + r * n_in;
    for (std::size_t j = 0; j < n_out; j += 8) {
      d8 a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {}, a5 = {}, a6 = {}, a7 = {};
      for (std::size_t k = 0; k < n_in; ++k) {
        d8 w = load(W + k * n_out + j);
        a0 = a0 + x[k] * w;
        a1 = a1 + x[n_in + k] * w;
        a2 = a2 + x[2 * n_in + k] * w;
        a3 = a3 + x[3 * n_in + k] * w;
        a4 = a4 + x[4 * n_in + k] * w;
        a5 = a5 + x[5 * n_in + k] * w;
        a6 = a6 + x[6 * n_in + k] * w;
        a7 = a7 + x[7 * n_in + k] * w;
      }
      d8 bias = load(b + j);
      double* o = out + r * n_out + j;
      store(o, a0 + bias);
      store(o + n_out, a1 + bias);
      store(o + 2 * n_out, a2 + bias);
      store(o + 3 * n_out, a3 + bias);
      store(o + 4 * n_out, a4 + bias);
      store(o + 5 * n_out, a5 + bias);
      store(o + 6 * n_out, a6 + bias);
      store(o + 7 * n_out, a7 + bias);
    }
  }
}

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma"))) void dense_avx512(
    const double* in, std::size_t rows, std::size_t n_in, const double* W, const double* b, std::size_t n_out,
    double* out) {
  dense8(in, rows, n_in, W, b, n_out, out);
}
__attribute__((target("avx2,fma"))) void dense_avx2(const double* in, std::size_t rows, std::size_t n_in,
                                                    const double* W, const double* b, std::size_t n_out,
                                                    double* out) {
  dense8(in, rows, n_in, W, b, n_out, out);
}
#endif
void dense_baseline(const double* in, std::size_t rows, std::size_t n_in, const double* W, const double* b,
                    std::size_t n_out, double* out) {
  dense8(in, rows, n_in, W, b, n_out, out);
}

}  // namespace

DenseKernel dense_kernel(const char* level) {
#if defined(__x86_64__)
  if (level[0] == 'a' && level[3] == '5') return dense_avx512;
  if (level[0] == 'a') return dense_avx2;
#endif
  (void)level;
  return dense_baseline;
}

}  // namespace zemlon::mos_utils::native
