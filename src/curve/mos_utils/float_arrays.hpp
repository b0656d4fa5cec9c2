// Direct access to float64 numpy arrays for the native shortcuts of the curve
// module, and the floating-point exception test that decides whether such a
// shortcut may keep its result: numpy reports divide, overflow, underflow and
// invalid through its error state (warnings, errors or a callback), so a
// shortcut that raised any of them hands the work back to numpy.
#pragma once

#include "core/python.hpp"

#include <pybind11/numpy.h>

#include <cfenv>
#include <cstring>
#include <optional>

namespace zemlon::mos_utils {

// `o` as an array when it is of numpy's exact ndarray type and holds native
// float64 (subclasses may override arithmetic, so they never qualify).
inline std::optional<py::array> exact_float64(py::handle o) {
  if (Py_TYPE(o.ptr()) != py::detail::npy_api::get().PyArray_Type_) return std::nullopt;
  auto a = py::reinterpret_borrow<py::array>(o);
  if (!a.dtype().equal(py::dtype::of<double>())) return std::nullopt;
  return a;
}

// Element [i] of a 1-D or [i, j] of a 2-D array, whatever its strides and alignment.
inline double at(const py::array& a, py::ssize_t i) {
  double v;
  std::memcpy(&v, static_cast<const char*>(a.data()) + i * a.strides(0), sizeof v);
  return v;
}
inline double at(const py::array& a, py::ssize_t i, py::ssize_t j) {
  double v;
  std::memcpy(&v, static_cast<const char*>(a.data()) + i * a.strides(0) + j * a.strides(1), sizeof v);
  return v;
}

// Runs `work` (pure arithmetic, no Python) with the exception flags cleared;
// true when it raised none that numpy would report. The caller's flags are
// restored either way.
template <class F>
bool without_fp_exceptions(F&& work) {
  std::fexcept_t saved;
  std::fegetexceptflag(&saved, FE_ALL_EXCEPT);
  std::feclearexcept(FE_ALL_EXCEPT);
  work();
  bool clean = std::fetestexcept(FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID) == 0;
  std::fesetexceptflag(&saved, FE_ALL_EXCEPT);
  return clean;
}

}  // namespace zemlon::mos_utils
