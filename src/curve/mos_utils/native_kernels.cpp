// The native engine's arithmetic. Each kernel is written once, for any vector
// width, and compiled three times (AVX-512, AVX2 with FMA, x86-64's baseline);
// the widest the CPU runs is chosen once. The file is compiled without
// floating-point contraction, so a product and a sum are fused only where a
// kernel asks for it: bits then depend on the CPU's level, never on the block
// size or on which rows share a vector.
//
// exp, tanh and the logistic function are the package's own (a short
// polynomial after an exact reduction by ln 2), branch-free so that they
// vectorise: exp within 1 ulp, tanh and logistic within 3 ulp of the correctly
// rounded value over the whole double range; log, log10, log1p and sqrt are the
// C library's.
#include "curve/mos_utils/native_program.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zemlon::mos_utils::native {

namespace {

#define ZEMLON_KERNEL inline __attribute__((always_inline))

ZEMLON_KERNEL std::uint64_t bits(double d) { return __builtin_bit_cast(std::uint64_t, d); }
ZEMLON_KERNEL double from_bits(std::uint64_t u) { return __builtin_bit_cast(double, u); }

template <bool Fma>
ZEMLON_KERNEL double madd(double a, double b, double c) {
  if constexpr (Fma)
    return __builtin_fma(a, b, c);
  else
    return a * b + c;
}

constexpr double kShift = 0x1.8p52;  // adding it rounds to an integer kept in the low mantissa bits
constexpr double kInvLn2 = 0x1.71547652b82fep0;
constexpr double kLn2Hi = 0x1.62e42fee00000p-1;  // 32 significant bits: k * kLn2Hi is exact
constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;

// 2^k for an integer-valued k in [-1022, 1023].
ZEMLON_KERNEL double pow2(double k) { return from_bits(bits(k + (kShift + 1023.0)) << 52); }

// x = k ln2 + r with |r| <= ln2 / 2; k as a double.
template <bool Fma>
ZEMLON_KERNEL double reduce(double x, double& k) {
  k = madd<Fma>(x, kInvLn2, kShift) - kShift;
  double r = madd<Fma>(-k, kLn2Hi, x);
  return madd<Fma>(-k, kLn2Lo, r);
}

// e^r - 1 for |r| <= ln2 / 2 (Taylor to r^13; the remainder is below 2^-57 of the result).
template <bool Fma>
ZEMLON_KERNEL double expm1_reduced(double r) {
  double p = 1.0 / 6227020800.0;
  p = madd<Fma>(p, r, 1.0 / 479001600.0);
  p = madd<Fma>(p, r, 1.0 / 39916800.0);
  p = madd<Fma>(p, r, 1.0 / 3628800.0);
  p = madd<Fma>(p, r, 1.0 / 362880.0);
  p = madd<Fma>(p, r, 1.0 / 40320.0);
  p = madd<Fma>(p, r, 1.0 / 5040.0);
  p = madd<Fma>(p, r, 1.0 / 720.0);
  p = madd<Fma>(p, r, 1.0 / 120.0);
  p = madd<Fma>(p, r, 1.0 / 24.0);
  p = madd<Fma>(p, r, 1.0 / 6.0);
  p = madd<Fma>(p, r, 0.5);
  p = p * r;
  return madd<Fma>(p, r, r);
}

template <bool Fma>
ZEMLON_KERNEL double exp_of(double x) {
  // Beyond these e^x is 0 or infinite; NaN passes through (its comparisons are false).
  x = x < -746.0 ? -746.0 : x;
  x = x > 710.0 ? 710.0 : x;
  double k;
  double r = reduce<Fma>(x, k);
  double p = expm1_reduced<Fma>(r) + 1.0;
  // Two factors keep each power of two normal down to the subnormal results.
  double k1 = (k * 0.5 + kShift) - kShift;
  return p * pow2(k1) * pow2(k - k1);
}

template <bool Fma>
ZEMLON_KERNEL double tanh_of(double x) {
  // tanh |x| = -m / (2 + m) with m = e^(-2|x|) - 1, which keeps its relative
  // accuracy near 0; beyond |x| = 20 the result rounds to 1.
  double t = -2.0 * std::fabs(x);
  t = t < -40.0 ? -40.0 : t;
  double k;
  double r = reduce<Fma>(t, k);
  double s = pow2(k);
  double m = madd<Fma>(s, expm1_reduced<Fma>(r), s - 1.0);
  return std::copysign(-m / (2.0 + m), x);
}

template <bool Fma>
ZEMLON_KERNEL double logistic_of(double x) {
  return 1.0 / (1.0 + exp_of<Fma>(-x));
}

template <bool Fma>
ZEMLON_KERNEL void activate(Activation act, double* __restrict x, std::size_t n) {
  switch (act) {
    case Activation::identity:
      break;
    case Activation::tanh:
      for (std::size_t i = 0; i < n; ++i) x[i] = tanh_of<Fma>(x[i]);
      break;
    case Activation::logistic:
      for (std::size_t i = 0; i < n; ++i) x[i] = logistic_of<Fma>(x[i]);
      break;
    case Activation::relu:
      // NaN stays NaN, as numpy's maximum keeps it.
      for (std::size_t i = 0; i < n; ++i) x[i] = x[i] < 0.0 ? 0.0 : x[i];
      break;
  }
}

template <bool Fma>
ZEMLON_KERNEL void functions(Function f, double* __restrict x, std::size_t n) {
  switch (f) {
    case Function::exp:
      for (std::size_t i = 0; i < n; ++i) x[i] = exp_of<Fma>(x[i]);
      break;
    case Function::abs:
      for (std::size_t i = 0; i < n; ++i) x[i] = std::fabs(x[i]);
      break;
    case Function::sqrt:
      for (std::size_t i = 0; i < n; ++i) x[i] = std::sqrt(x[i]);
      break;
    case Function::log:
      for (std::size_t i = 0; i < n; ++i) x[i] = std::log(x[i]);
      break;
    case Function::log10:
      for (std::size_t i = 0; i < n; ++i) x[i] = std::log10(x[i]);
      break;
    case Function::log1p:
      for (std::size_t i = 0; i < n; ++i) x[i] = std::log1p(x[i]);
      break;
    case Function::expm1:
      for (std::size_t i = 0; i < n; ++i) x[i] = std::expm1(x[i]);
      break;
    case Function::negative:
      for (std::size_t i = 0; i < n; ++i) x[i] = -x[i];
      break;
    case Function::positive:
      break;
    case Function::is_zero:
      for (std::size_t i = 0; i < n; ++i) x[i] = x[i] == 0.0 ? 1.0 : 0.0;
      break;
  }
}

struct Kernels {
  DenseKernel dense;
  DotKernel last;
  void (*activate)(Activation, double*, std::size_t);
  void (*functions)(Function, double*, std::size_t);
  const char* level;
};

#define ZEMLON_KERNEL_SET(NAME, TARGET, FMA)                                                                     \
  TARGET void NAME##_activate(Activation act, double* x, std::size_t n) { activate<FMA>(act, x, n); }          \
  TARGET void NAME##_functions(Function f, double* x, std::size_t n) { functions<FMA>(f, x, n); }

#if defined(__x86_64__)
ZEMLON_KERNEL_SET(avx512, __attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma,bmi2"))), true)
ZEMLON_KERNEL_SET(avx2, __attribute__((target("avx2,fma,bmi2"))), true)
#endif
ZEMLON_KERNEL_SET(baseline, , false)

Kernels choose() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
    return {dense_kernel("avx512"), dot_kernel("avx512"), avx512_activate, avx512_functions, "avx512"};
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    return {dense_kernel("avx2"), dot_kernel("avx2"), avx2_activate, avx2_functions, "avx2"};
#endif
  return {dense_kernel("baseline"), dot_kernel("baseline"), baseline_activate, baseline_functions, "baseline"};
}

const Kernels& kernels() {
  static const Kernels chosen = choose();
  return chosen;
}

}  // namespace

void dense_layer(const double* in, std::size_t rows, std::size_t n_in, const double* W, const double* b,
                 std::size_t n_out, Activation act, double* out) {
  kernels().dense(in, rows, n_in, 0, n_in, W, nullptr, b, n_out, out);
  kernels().activate(act, out, rows * n_out);
}

void dense_part(const double* in, std::size_t rows, std::size_t n_in, std::size_t k0, std::size_t k1,
                const double* W, const double* const* init, const double* b, std::size_t n_out, double* out) {
  kernels().dense(in, rows, n_in, k0, k1, W, init, b, n_out, out);
}

void dense_last(const double* in, std::size_t rows, std::size_t n_in, const double* w, double bias, double* out) {
  kernels().last(in, rows, n_in, w, bias, out);
}

void apply_activation(Activation act, double* x, std::size_t n) { kernels().activate(act, x, n); }
void apply_function(Function f, double* x, std::size_t n) { kernels().functions(f, x, n); }
const char* kernel_level() { return kernels().level; }

}  // namespace zemlon::mos_utils::native
