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
// R rows by 8C outputs held in R x C vectors: with AVX-512's 32 registers a
// wider tile loads each weight vector once for more rows and outputs, and the
// sums keep the same k order as dense8's, so the bits are the same.
template <int R, int C>
inline __attribute__((always_inline)) void tile(const double* __restrict x, std::size_t n_in,
                                                const double* __restrict W, const double* __restrict b,
                                                std::size_t n_out, double* __restrict o) {
  d8 acc[R][C] = {};
  for (std::size_t k = 0; k < n_in; ++k) {
    d8 w[C];
    for (int c = 0; c < C; ++c) w[c] = load(W + k * n_out + 8 * c);
    for (int r = 0; r < R; ++r) {
      const double xv = x[r * n_in + k];
      for (int c = 0; c < C; ++c) acc[r][c] = acc[r][c] + xv * w[c];
    }
  }
  for (int c = 0; c < C; ++c) {
    d8 bias = load(b + 8 * c);
    for (int r = 0; r < R; ++r) store(o + r * n_out + 8 * c, acc[r][c] + bias);
  }
}

__attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma"))) void dense_avx512(
    const double* in, std::size_t rows, std::size_t n_in, const double* W, const double* b, std::size_t n_out,
    double* out) {
  for (std::size_t r = 0; r < rows; r += 8) {
    const double* x = in + r * n_in;
    double* o = out + r * n_out;
    std::size_t j = 0;
    for (; j + 32 <= n_out; j += 32) {
      tile<4, 4>(x, n_in, W + j, b + j, n_out, o + j);
      tile<4, 4>(x + 4 * n_in, n_in, W + j, b + j, n_out, o + 4 * n_out + j);
    }
    for (; j + 24 <= n_out; j += 24) {
      tile<4, 3>(x, n_in, W + j, b + j, n_out, o + j);
      tile<4, 3>(x + 4 * n_in, n_in, W + j, b + j, n_out, o + 4 * n_out + j);
    }
    for (; j + 16 <= n_out; j += 16) tile<8, 2>(x, n_in, W + j, b + j, n_out, o + j);
    for (; j < n_out; j += 8) tile<8, 1>(x, n_in, W + j, b + j, n_out, o + j);
  }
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

// One output per row: eight rows at a time, each row's products summed in
// eight lanes (lane i takes k = i, i + 8, ...), the lanes then added in one
// fixed order. Eight times fewer products than the padded dense layer.
inline __attribute__((always_inline)) void dot8(const double* __restrict in, std::size_t rows, std::size_t n_in,
                                                const double* __restrict w, double bias, double* __restrict out) {
  for (std::size_t r = 0; r < rows; r += 8) {
    const double* x = in + r * n_in;
    d8 a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {}, a5 = {}, a6 = {}, a7 = {};
    for (std::size_t k = 0; k < n_in; k += 8) {
      d8 v = load(w + k);
      a0 = a0 + load(x + k) * v;
      a1 = a1 + load(x + n_in + k) * v;
      a2 = a2 + load(x + 2 * n_in + k) * v;
      a3 = a3 + load(x + 3 * n_in + k) * v;
      a4 = a4 + load(x + 4 * n_in + k) * v;
      a5 = a5 + load(x + 5 * n_in + k) * v;
      a6 = a6 + load(x + 6 * n_in + k) * v;
      a7 = a7 + load(x + 7 * n_in + k) * v;
    }
    const d8* acc[8] = {&a0, &a1, &a2, &a3, &a4, &a5, &a6, &a7};
    for (int i = 0; i < 8; ++i) {
      const d8& a = *acc[i];
      out[r + i] = (((a[0] + a[4]) + (a[2] + a[6])) + ((a[1] + a[5]) + (a[3] + a[7]))) + bias;
    }
  }
}

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma"))) void dot_avx512(
    const double* in, std::size_t rows, std::size_t n_in, const double* w, double bias, double* out) {
  dot8(in, rows, n_in, w, bias, out);
}
__attribute__((target("avx2,fma"))) void dot_avx2(const double* in, std::size_t rows, std::size_t n_in,
                                                  const double* w, double bias, double* out) {
  dot8(in, rows, n_in, w, bias, out);
}
#endif
void dot_baseline(const double* in, std::size_t rows, std::size_t n_in, const double* w, double bias, double* out) {
  dot8(in, rows, n_in, w, bias, out);
}

}  // namespace

DotKernel dot_kernel(const char* level) {
#if defined(__x86_64__)
  if (level[0] == 'a' && level[3] == '5') return dot_avx512;
  if (level[0] == 'a') return dot_avx2;
#endif
  (void)level;
  return dot_baseline;
}

DenseKernel dense_kernel(const char* level) {
#if defined(__x86_64__)
  if (level[0] == 'a' && level[3] == '5') return dense_avx512;
  if (level[0] == 'a') return dense_avx2;
#endif
  (void)level;
  return dense_baseline;
}

}  // namespace zemlon::mos_utils::native
