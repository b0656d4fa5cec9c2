// The matrices around the model calls: the query handed to the models, the
// stack of submodel predictions, and the companion's prediction floored for
// its logarithm. Each is what its numpy expression gives; when the numpy
// function is numpy's original and the inputs are plain float64 arrays, the
// values are copied (or floored) natively into a new array of the same
// shape, which is all that numpy does for them.
#include "curve/mos_utils/bodies.hpp"
#include "curve/mos_utils/fast_paths.hpp"
#include "curve/mos_utils/float_arrays.hpp"

#include <cmath>

namespace zemlon::mos_utils {

using namespace ops;

namespace {

std::optional<py::object> native_query(const Call& c, py::handle hstack, py::handle tile, py::handle values,
                                       py::handle x_coords) {
  if (!stands_for(c, FastPath::QueryMatrix, {hstack, tile})) return std::nullopt;
  auto v = exact_float64(values), x = exact_float64(x_coords);
  if (!v || !x || v->ndim() != 1 || x->ndim() != 1) return std::nullopt;
  const py::ssize_t k = v->shape(0), points = x->shape(0);
  py::array_t<double> query(std::vector<py::ssize_t>{points, k + 1});
  double* q = query.mutable_data();
  for (py::ssize_t i = 0; i < points; ++i) {
    for (py::ssize_t j = 0; j < k; ++j) q[i * (k + 1) + j] = at(*v, j);
    q[i * (k + 1) + k] = at(*x, i);
  }
  return py::object(std::move(query));
}

std::optional<py::object> native_stack(const Call& c, py::handle array, py::handle rows) {
  const Py_ssize_t m = PyList_GET_SIZE(rows.ptr());
  if (m < 1 || !stands_for(c, FastPath::SubmodelRows, {array})) return std::nullopt;
  std::vector<py::array> parts;
  parts.reserve(static_cast<std::size_t>(m));
  for (Py_ssize_t i = 0; i < m; ++i) {
    auto row = exact_float64(PyList_GET_ITEM(rows.ptr(), i));
    if (!row || row->ndim() != 1 || (i > 0 && row->shape(0) != parts[0].shape(0))) return std::nullopt;
    parts.push_back(std::move(*row));
  }
  const py::ssize_t points = parts[0].shape(0);
  py::array_t<double> out(std::vector<py::ssize_t>{m, points});
  double* o = out.mutable_data();
  for (Py_ssize_t i = 0; i < m; ++i)
    for (py::ssize_t j = 0; j < points; ++j) o[i * points + j] = at(parts[static_cast<std::size_t>(i)], j);
  return py::object(std::move(out));
}

// np.clip(linear, 1e-14, None): numpy's maximum with the floor, NaN kept (left to numpy here).
std::optional<py::object> native_floor(const Call& c, py::handle clip, py::handle linear, double floor) {
  if (!stands_for(c, FastPath::CompanionFloor, {clip})) return std::nullopt;
  auto a = exact_float64(linear);
  if (!a || a->ndim() < 1 || !(a->flags() & py::array::c_style)) return std::nullopt;
  std::vector<py::ssize_t> shape(a->shape(), a->shape() + a->ndim());
  py::array_t<double> out(shape);
  double* o = out.mutable_data();
  const char* source = static_cast<const char*>(a->data());
  for (py::ssize_t j = 0, n = a->size(); j < n; ++j) {
    double v;
    std::memcpy(&v, source + j * static_cast<py::ssize_t>(sizeof v), sizeof v);
    if (std::isnan(v)) return std::nullopt;
    o[j] = v < floor ? floor : v;
  }
  return py::object(std::move(out));
}

}  // namespace

py::object query_matrix(const Call& c, py::handle values, py::handle x_coords) {
  py::object hstack = c.name("np").attr("hstack");
  py::object tile = c.name("np").attr("tile");
  if (auto native = native_query(c, hstack, tile, values, x_coords)) return std::move(*native);
  py::object rows = call(tile, values, py::make_tuple(length(x_coords), 1));
  py::object column = x_coords.attr("reshape")(-1, 1);
  py::list parts;
  parts.append(rows);
  parts.append(column);
  return call(hstack, parts);
}

py::object stack_rows(const Call& c, py::handle array, py::handle rows) {
  if (auto native = native_stack(c, array, rows)) return std::move(*native);
  return call(array, rows);
}

py::object companion_log10(const Call& c, py::handle linear) {
  py::object log10 = c.name("np").attr("log10");
  py::object clip = c.name("np").attr("clip");
  py::float_ floor(1e-14);
  if (auto clipped = native_floor(c, clip, linear, floor)) return call(log10, *clipped);
  return call(log10, call(clip, linear, floor, py::none()));
}

}  // namespace zemlon::mos_utils
