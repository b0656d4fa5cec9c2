// The blend of a curve into its linear companion: the grid the weights are
// taken on, the weights, and the row-by-row mix. Each piece runs natively
// when the numpy function it stands for is numpy's original and its inputs are
// plain float64 arrays, doing the same IEEE operations in the same order as
// numpy; otherwise it evaluates the expression literally. Single-curve and
// batched prediction both blend through these.
#include "curve/mos_utils/bodies.hpp"
#include "curve/mos_utils/fast_paths.hpp"
#include "curve/mos_utils/float_arrays.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zemlon::mos_utils {

using namespace ops;

namespace {

// numpy's linspace(0, 1, num=points): arange(points) * (1 / (points - 1)) + 0.0
// with the last point set to the stop value; a single point is the start.
py::object native_grid(Py_ssize_t points) {
  py::array_t<double> grid(std::vector<py::ssize_t>{points});
  double* g = grid.mutable_data();
  if (points == 1) g[0] = 0.0;
  if (points >= 2) {
    const double step = 1.0 / static_cast<double>(points - 1);
    for (Py_ssize_t j = 0; j < points; ++j) g[j] = static_cast<double>(j) * step + 0.0;
    g[points - 1] = 1.0;
  }
  return grid;
}

// The blend weights kept between calls. While `_smoothstep` is this module's
// own and the names its sum is written in (np.clip, range, comb) and
// np.linspace are the originals, the weights of a curve depend on its number
// of points and the order alone: the same IEEE operations on the same grid,
// numpy's power included, give the same bits every time. Every record of a
// call, and every later call, then reuses the weights computed natively the
// first time instead of paying numpy's powers again. The names are checked
// anew on every call, only results of the fast path are kept (the literal
// one may report floating-point conditions, which a kept copy would not
// repeat), and each caller gets its own array, since it may write into it.
struct KeptWeights {
  Py_ssize_t points;
  long order;
  std::vector<double> values;
};
// A handful of grids (one per curve length and order in use), none large.
constexpr std::size_t kKeptWeightSets = 8;
constexpr Py_ssize_t kLargestKeptGrid = Py_ssize_t{1} << 16;

std::vector<KeptWeights>& kept_weights() {
  static std::vector<KeptWeights> kept;
  return kept;
}

// `_smoothstep(grid, x_min=0, x_max=1, N=N)` on numpy's linspace(0, 1, num=points).
py::object grid_weights(const Call& c, py::handle smooth, Py_ssize_t points, py::handle N) {
  bool reusable = PyLong_CheckExact(N.ptr()) && points <= kLargestKeptGrid &&
                  stands_for(c, FastPath::KeptWeights, {smooth});
  int overflow = 0;
  const long order = reusable ? PyLong_AsLongAndOverflow(N.ptr(), &overflow) : 0;
  reusable = reusable && overflow == 0;
  if (reusable) {
    // The array is made before the kept sets are read: nothing runs between the two.
    py::array_t<double> out(std::vector<py::ssize_t>{points});
    for (const KeptWeights& k : kept_weights())
      if (k.points == points && k.order == order) {
        std::copy(k.values.begin(), k.values.end(), out.mutable_data());
        return out;
      }
  }

  py::object grid = native_grid(points);
  py::object zero = integer(0), one = integer(1);
  if (!reusable) return smooth(grid, py::arg("x_min") = zero, py::arg("x_max") = one, py::arg("N") = N);
  bool native = false;
  py::object w = smoothstep_of(c, grid, zero, one, N, &native);
  auto a = exact_float64(w);
  if (native && a && a->ndim() == 1 && a->shape(0) == points && (a->flags() & py::array::c_style)) {
    const double* v = static_cast<const double*>(a->data());
    std::vector<KeptWeights>& kept = kept_weights();
    if (kept.size() >= kKeptWeightSets) kept.erase(kept.begin());
    kept.push_back({points, order, std::vector<double>(v, v + points)});
  }
  return w;
}

std::optional<py::object> native_rows(const Call& c, py::handle main, py::handle linear, py::handle w) {
  auto m = exact_float64(main), l = exact_float64(linear), weights = exact_float64(w);
  if (!m || !l || !weights || m->ndim() != 2 || l->ndim() != 2 || weights->ndim() != 1) return std::nullopt;
  const py::ssize_t cols = weights->shape(0);
  const py::ssize_t rows = std::min(m->shape(0), l->shape(0));  // zip stops at the shorter side
  if (rows < 1 || m->shape(1) != cols || l->shape(1) != cols) return std::nullopt;
  if (!stands_for(c, FastPath::BlendRows)) return std::nullopt;

  py::array_t<double> out(std::vector<py::ssize_t>{rows, cols});
  double* o = out.mutable_data();
  bool plain = true;  // NaN operands leave the choice of NaN to numpy
  bool clean = without_fp_exceptions([&] {
    for (py::ssize_t i = 0; i < rows; ++i) {
      for (py::ssize_t j = 0; j < cols; ++j) {
        const double a = at(*m, i, j), b = at(*l, i, j), wj = at(*weights, j);
        if (std::isnan(a) || std::isnan(b) || std::isnan(wj)) plain = false;
        const double keep = a * (1.0 - wj);
        const double take = b * wj;
        o[i * cols + j] = keep + take;
      }
    }
  });
  if (!clean || !plain) return std::nullopt;
  return py::object(std::move(out));
}

}  // namespace

py::object blend_weights(const Call& c, py::handle x_coords, py::handle order) {
  // Evaluated as the expression reads: _smoothstep, then np.linspace, then len(x_coords).
  py::object smooth = c.name("_smoothstep");
  if (stands_for(c, FastPath::BlendGrid)) {
    Py_ssize_t points = length(x_coords);
    py::object N = steal(PyNumber_Long(order.ptr()));
    return grid_weights(c, smooth, points, N);
  }
  py::object linspace = c.name("np").attr("linspace");
  py::object grid = linspace(0, 1, py::arg("num") = length(x_coords));
  py::object N = steal(PyNumber_Long(order.ptr()));
  return smooth(grid, py::arg("x_min") = 0, py::arg("x_max") = 1, py::arg("N") = N);
}

py::object blend_rows(const Call& c, py::handle main, py::handle linear, py::handle w) {
  if (auto native = native_rows(c, main, linear, w)) return std::move(*native);
  py::list blended;
  py::object one = integer(1);
  py::object rows_main = iterate(main), rows_linear = iterate(linear);
  while (true) {
    // zip: the main side is asked first and ends the pairing when exhausted.
    py::object row_main = next(rows_main);
    if (!row_main) break;
    py::object row_linear = next(rows_linear);
    if (!row_linear) break;
    py::object keep = mul(row_main, sub(one, w));
    py::object take = mul(row_linear, w);
    blended.append(add(keep, take));
  }
  return call(c.name("np").attr("array"), blended);
}

}  // namespace zemlon::mos_utils
