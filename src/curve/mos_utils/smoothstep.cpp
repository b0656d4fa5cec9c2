// _smoothstep: the weight that carries a curve from its main model to its
// linear companion. Written as the polynomial sum it is, term by term in
// increasing order, so that numpy rounds each step as the sum reads.
//
// The literal sum costs two scipy calls and half a dozen numpy operations per
// term. When the names it uses are the originals (numpy's clip, the built-in
// range, scipy's comb) and the input is a float64 array, the same IEEE
// operations run natively in the same order: the binomial coefficients are
// exact integers for the orders taken here, so comb's float results are those
// integers; the powers stay numpy's own (its power is not the C library's on
// every machine), computed on arrays that hold the very values the literal
// path would hand it. Inputs that could make numpy report a floating-point
// condition (NaN, values whose powers leave the normal range, a zero width)
// take the literal path, which reports it as numpy does.
#include "curve/mos_utils/bodies.hpp"
#include "curve/mos_utils/fast_paths.hpp"
#include "curve/mos_utils/float_arrays.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

namespace zemlon::mos_utils {

using namespace ops;

namespace {

// Up to this order every coefficient, and every product of two, is an exact
// integer below 2**53.
constexpr long kMaxNativeOrder = 12;
// A nonzero t at least this large keeps t**(kMaxNativeOrder + 1), and every
// product and sum built from the powers, in the normal range.
constexpr double kSmallestNativeT = 0x1p-60;
// Bounds whose difference numpy receives exactly (an int is converted to float64 by numpy).
constexpr long long kLargestBound = 1LL << 52;

std::uint64_t binomial(std::uint64_t n, std::uint64_t k) {
  std::uint64_t r = 1;
  for (std::uint64_t i = 1; i <= k; ++i) r = r * (n - k + i) / i;  // C(n - k + i, i), exact at every step
  return r;
}

// A finite Python float, or an int small enough to be converted exactly.
std::optional<double> plain_bound(py::handle v) {
  if (PyFloat_CheckExact(v.ptr())) {
    double d = PyFloat_AS_DOUBLE(v.ptr());
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (PyLong_CheckExact(v.ptr())) {
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow != 0 || i > kLargestBound || i < -kLargestBound) return std::nullopt;
    return static_cast<double>(i);
  }
  return std::nullopt;
}

// The smooth step natively, or nothing when the literal path must run.
std::optional<py::object> native_smoothstep(const Call& c, py::handle x, py::handle x_min, py::handle x_max,
                                            py::handle N) {
  if (!PyLong_CheckExact(N.ptr())) return std::nullopt;
  int overflow = 0;
  long order = PyLong_AsLongAndOverflow(N.ptr(), &overflow);
  if (overflow != 0 || order < 0 || order > kMaxNativeOrder) return std::nullopt;
  auto lo = plain_bound(x_min), hi = plain_bound(x_max);
  if (!lo || !hi) return std::nullopt;
  // x_max - x_min as Python computes it: exact for two such ints, one float subtraction otherwise.
  double width = *hi - *lo;
  if (width == 0.0) return std::nullopt;
  auto xs = exact_float64(x);
  if (!xs || xs->ndim() < 1 || !(xs->flags() & py::array::c_style)) return std::nullopt;
  if (!stands_for(c, FastPath::SmoothStep)) return std::nullopt;

  std::vector<py::ssize_t> shape(xs->shape(), xs->shape() + xs->ndim());
  const py::ssize_t size = xs->size();
  py::array_t<double> t(shape), negated(shape), result(shape);
  const char* source = static_cast<const char*>(xs->data());
  double* tv = t.mutable_data();
  double* nv = negated.mutable_data();
  double* rv = result.mutable_data();

  // t = clip((x - x_min) / (x_max - x_min), 0, 1); numpy's clip keeps -0.0 as it is.
  bool in_domain = true;
  bool clean = without_fp_exceptions([&] {
    for (py::ssize_t j = 0; j < size; ++j) {
      double v;
      std::memcpy(&v, source + j * static_cast<py::ssize_t>(sizeof v), sizeof v);
      double q = (v - *lo) / width;
      if (std::isnan(q)) in_domain = false;
      q = q < 0.0 ? 0.0 : q;
      q = q > 1.0 ? 1.0 : q;
      if (q != 0.0 && q < kSmallestNativeT) in_domain = false;
      tv[j] = q;
      nv[j] = -q;
    }
  });
  if (!clean || !in_domain) return std::nullopt;

  // result = 0; result += comb(N + n, n) * comb(2N + 1, N - n) * (-t) ** n for n = 0..N
  const auto ord = static_cast<std::uint64_t>(order);
  for (std::uint64_t n = 0; n <= ord; ++n) {
    py::object powers = power(negated, integer(static_cast<long>(n)));
    auto pa = exact_float64(powers);
    if (!pa || pa->size() != size || !(pa->flags() & py::array::c_style)) return std::nullopt;
    const double* pv = static_cast<const double*>(pa->data());
    const double coeff = static_cast<double>(binomial(ord + n, n) * binomial(2 * ord + 1, ord - n));
    clean = without_fp_exceptions([&] {
      for (py::ssize_t j = 0; j < size; ++j) {
        double term = coeff * pv[j];
        rv[j] = n == 0 ? 0.0 + term : rv[j] + term;
      }
    });
    if (!clean) return std::nullopt;
  }
  // result * t ** (N + 1)
  py::object last = power(t, integer(order + 1));
  auto la = exact_float64(last);
  if (!la || la->size() != size || !(la->flags() & py::array::c_style)) return std::nullopt;
  const double* lv = static_cast<const double*>(la->data());
  clean = without_fp_exceptions([&] {
    for (py::ssize_t j = 0; j < size; ++j) rv[j] = rv[j] * lv[j];
  });
  if (!clean) return std::nullopt;
  return py::object(std::move(result));
}

}  // namespace

constexpr auto kSmoothstep = declare("_smoothstep",
            {{"x"}, {"x_min", nullptr, 0}, {"x_max", nullptr, 1}, {"N", nullptr, 1}},
            nullptr,
            "Smooth step of order N from 0 at x_min to 1 at x_max.\n\n"
            "t = clip((x - x_min) / (x_max - x_min), 0, 1); the result is the polynomial of degree\n"
            "2N + 1 that is t**(N + 1) * sum(comb(N + n, n) * comb(2N + 1, N - n) * (-t)**n for n in\n"
            "0..N): 3t**2 - 2t**3 for N = 1, and 0.5 at the midpoint for every order. N must be an\n"
            "integer. Works elementwise on numpy arrays.");

py::object smoothstep(const Call& c) {
  return smoothstep_of(c, c[kSmoothstep("x")], c[kSmoothstep("x_min")], c[kSmoothstep("x_max")],
                       c[kSmoothstep("N")]);
}

void define_smoothstep(py::module_ m) {
  define_function(m, kSmoothstep, smoothstep);
}

py::object smoothstep_of(const Call& c, py::handle x, py::handle x_min, py::handle x_max, py::handle N,
                         bool* fast_path) {
  if (fast_path) *fast_path = false;
  if (auto native = native_smoothstep(c, x, x_min, x_max, N)) {
    if (fast_path) *fast_path = true;
    return std::move(*native);
  }

  py::object clip = c.name("np").attr("clip");
  py::object span = sub(x, x_min);
  py::object width = sub(x_max, x_min);
  py::object t = call(clip, truediv(span, width), integer(0), integer(1));

  py::object zero = integer(0), one = integer(1), two = integer(2);
  py::object result = zero;
  py::object stop = add(N, one);
  for (py::handle n : call(c.name("range"), zero, stop)) {
    // comb(N + n, n) * comb(2 * N + 1, N - n) * (-t) ** n, evaluated left to right
    py::object comb = c.name("comb");
    py::object n_up = add(N, n);
    py::object first = call(comb, n_up, n);
    comb = c.name("comb");
    py::object order = add(mul(two, N), one);
    py::object n_down = sub(N, n);
    py::object second = call(comb, order, n_down);
    py::object coeff = mul(first, second);
    py::object base = neg(t);
    py::object term = mul(coeff, power(base, n));
    result = iadd(result, term);
  }
  return mul(result, power(t, add(N, one)));
}

}  // namespace zemlon::mos_utils
