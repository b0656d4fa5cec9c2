// The dense layers of a network: eight rows by eight or more outputs at a
// time, in eight-wide vectors held in registers across the whole sum. Every output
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

// R rows by 8C outputs held in R x C vectors, summing k in [k0, k1) onto
// init (a row's partial sum over k < k0, or zero), then adding the bias
// (when given). AVX-512's 32 registers hold wider tiles, which load each
// weight vector once for more rows; the order of every element's sum is the
// same in any tile.
template <int R, int C>
inline __attribute__((always_inline)) void tile(const double* __restrict x, std::size_t n_in, std::size_t k0,
                                                std::size_t k1, const double* __restrict W,
                                                const double* const* init, std::size_t init_offset,
                                                const double* __restrict b, std::size_t n_out,
                                                double* __restrict o) {
  d8 acc[R][C];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) acc[r][c] = init ? load(init[r] + init_offset + 8 * c) : d8{};
  for (std::size_t k = k0; k < k1; ++k) {
    d8 w[C];
    for (int c = 0; c < C; ++c) w[c] = load(W + k * n_out + 8 * c);
    for (int r = 0; r < R; ++r) {
      const double xv = x[r * n_in + k];
      for (int c = 0; c < C; ++c) acc[r][c] = acc[r][c] + xv * w[c];
    }
  }
  for (int c = 0; c < C; ++c) {
    const d8 bias = b ? load(b + 8 * c) : d8{};
    for (int r = 0; r < R; ++r) store(o + r * n_out + 8 * c, b ? acc[r][c] + bias : acc[r][c]);
  }
}

template <int Rows, int Cols>
inline __attribute__((always_inline)) void tiles(const double* x, std::size_t n_in, std::size_t k0, std::size_t k1,
                                                 const double* W, const double* const* init, const double* b,
                                                 std::size_t n_out, double* o, std::size_t& j) {
  for (; j + 8 * Cols <= n_out; j += 8 * Cols)
    for (int r = 0; r < 8; r += Rows)
      tile<Rows, Cols>(x + r * n_in, n_in, k0, k1, W + j, init ? init + r : nullptr, j, b ? b + j : nullptr,
                       n_out, o + r * n_out + j);
}

// Wide tiles where the registers hold them (AVX-512), eight by eight elsewhere.
template <bool Wide>
inline __attribute__((always_inline)) void dense_rows(const double* in, std::size_t rows, std::size_t n_in,
                                                      std::size_t k0, std::size_t k1, const double* W,
                                                      const double* const* init, const double* b, std::size_t n_out,
                                                      double* out) {
  for (std::size_t r = 0; r < rows; r += 8) {
    const double* x = in + r * n_in;
    double* o = out + r * n_out;
    const double* const* init8 = init ? init + r : nullptr;
    std::size_t j = 0;
    if constexpr (Wide) {
      tiles<4, 4>(x, n_in, k0, k1, W, init8, b, n_out, o, j);
      tiles<4, 3>(x, n_in, k0, k1, W, init8, b, n_out, o, j);
      tiles<8, 2>(x, n_in, k0, k1, W, init8, b, n_out, o, j);
    }
    tiles<8, 1>(x, n_in, k0, k1, W, init8, b, n_out, o, j);
  }
}

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma"))) void dense_avx512(
    const double* in, std::size_t rows, std::size_t n_in, std::size_t k0, std::size_t k1, const double* W,
    const double* const* init, const double* b, std::size_t n_out, double* out) {
  dense_rows<true>(in, rows, n_in, k0, k1, W, init, b, n_out, out);
}
__attribute__((target("avx2,fma"))) void dense_avx2(const double* in, std::size_t rows, std::size_t n_in,
                                                    std::size_t k0, std::size_t k1, const double* W,
                                                    const double* const* init, const double* b, std::size_t n_out,
                                                    double* out) {
  dense_rows<false>(in, rows, n_in, k0, k1, W, init, b, n_out, out);
}
#endif
void dense_baseline(const double* in, std::size_t rows, std::size_t n_in, std::size_t k0, std::size_t k1,
                    const double* W, const double* const* init, const double* b, std::size_t n_out, double* out) {
  dense_rows<false>(in, rows, n_in, k0, k1, W, init, b, n_out, out);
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
