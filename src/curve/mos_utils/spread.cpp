// A curve record's mean and standard deviation over the submodel rows.
//
// numpy reduces a C-ordered matrix of two or more columns over axis 0 one
// row at a time into an accumulator that starts at 0.0 (no pairwise
// summation: the rows are the outer loop), divides by the row count, and for the deviation squares the
// differences from that mean, sums them the same way, divides by the row
// count and takes the square root. With numpy's original mean and std and a plain
// float64 matrix those operations run natively in that order and the lists
// are built directly; NaN inputs (whose propagation numpy decides) and
// anything that raises a floating-point condition go to numpy itself.
#include "curve/mos_utils/bodies.hpp"
#include "curve/mos_utils/fast_paths.hpp"
#include "curve/mos_utils/float_arrays.hpp"

#include <cmath>
#include <vector>

namespace zemlon::mos_utils {

using namespace ops;

namespace {

py::list float_list(const std::vector<double>& values) {
  py::list out(static_cast<py::ssize_t>(values.size()));
  for (std::size_t j = 0; j < values.size(); ++j)
    PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(j), py::float_(values[j]).release().ptr());
  return out;
}

}  // namespace

bool column_spread(const double* Y, std::size_t n, std::size_t stride, std::size_t cols, double* mean,
                   double* spread) {
  const double count = static_cast<double>(n);
  bool plain = true;
  bool clean = without_fp_exceptions([&] {
    for (std::size_t j = 0; j < cols; ++j) mean[j] = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < cols; ++j) {
        const double v = Y[i * stride + j];
        if (std::isnan(v)) plain = false;
        mean[j] = mean[j] + v;
      }
    for (std::size_t j = 0; j < cols; ++j) mean[j] = mean[j] / count;
    for (std::size_t j = 0; j < cols; ++j) spread[j] = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < cols; ++j) {
        const double d = Y[i * stride + j] - mean[j];
        spread[j] = spread[j] + d * d;
      }
    for (std::size_t j = 0; j < cols; ++j) spread[j] = std::sqrt(spread[j] / count);
  });
  return clean && plain;
}

namespace {

std::optional<std::pair<py::object, py::object>> native_spread(const Call& c, py::handle y) {
  auto m = exact_float64(y);
  // A single column makes the rows numpy's inner loop, which it sums pairwise.
  if (!m || m->ndim() != 2 || !(m->flags() & py::array::c_style) || m->shape(0) < 1 || m->shape(1) < 2)
    return std::nullopt;
  if (!stands_for(c, FastPath::ColumnSpread)) return std::nullopt;

  const auto rows = static_cast<std::size_t>(m->shape(0)), cols = static_cast<std::size_t>(m->shape(1));
  std::vector<double> mean(cols), spread(cols);
  if (!column_spread(static_cast<const double*>(m->data()), rows, cols, cols, mean.data(), spread.data()))
    return std::nullopt;
  return std::make_pair(py::object(float_list(mean)), py::object(float_list(spread)));
}

}  // namespace

py::object float_list_of(py::handle a) {
  // ndarray.tolist of a float64 array gives Python floats of the same values; the
  // method of numpy's exact type cannot be replaced, so its result is known.
  auto m = exact_float64(a);
  if (!m || m->ndim() < 1 || m->ndim() > 2) return a.attr("tolist")();
  const bool matrix = m->ndim() == 2;
  const py::ssize_t rows = matrix ? m->shape(0) : 1, cols = matrix ? m->shape(1) : m->shape(0);
  // The lists first: making them may run the collector, and with it any Python
  // code, which could reshape the array. The array is read only afterwards,
  // and only if it kept its shape; floats never start a collection.
  py::list out(matrix ? rows : cols);
  std::vector<py::list> row_lists;
  if (matrix)
    for (py::ssize_t i = 0; i < rows; ++i) row_lists.emplace_back(cols);
  if (m->ndim() != (matrix ? 2 : 1) || m->shape(0) != (matrix ? rows : cols) || (matrix && m->shape(1) != cols))
    return a.attr("tolist")();
  if (!matrix) {
    for (py::ssize_t j = 0; j < cols; ++j) PyList_SET_ITEM(out.ptr(), j, py::float_(at(*m, j)).release().ptr());
    return out;
  }
  for (py::ssize_t i = 0; i < rows; ++i) {
    py::list& row = row_lists[static_cast<std::size_t>(i)];
    for (py::ssize_t j = 0; j < cols; ++j) PyList_SET_ITEM(row.ptr(), j, py::float_(at(*m, i, j)).release().ptr());
    PyList_SET_ITEM(out.ptr(), i, row.inc_ref().ptr());
  }
  return out;
}

std::pair<py::object, py::object> column_mean_and_std(const Call& c, py::handle y) {
  if (auto native = native_spread(c, y)) return std::move(*native);
  py::object mean = c.name("np").attr("mean")(y, py::arg("axis") = 0).attr("tolist")();
  py::object std = c.name("np").attr("std")(y, py::arg("axis") = 0).attr("tolist")();
  return {mean, std};
}

}  // namespace zemlon::mos_utils
