// Direct access to float64 numpy arrays for the fast paths of the curve
// module, and the floating-point exception test that decides whether such a
// fast path may keep its result: numpy reports divide, overflow, underflow and
// invalid through its error state (warnings, errors or a callback), so a
// fast path that raised any of them hands the work back to numpy.
#pragma once

#include "core/python.hpp"
#include "curve/mos_utils/numpy_api.hpp"

#include <pybind11/numpy.h>

#include <bit>
#include <cfenv>
#include <cstring>
#include <optional>

namespace zemlon::mos_utils {

// `o` as an array when it is of numpy's exact ndarray type and holds native
// float64 (subclasses may override arithmetic, so they never qualify).
inline std::optional<py::array> exact_float64(py::handle o) {
  if (!PyArray_CheckExact(o.ptr())) return std::nullopt;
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

// Whether a buffer's format is an IEEE double in this machine's byte order.
// numpy exports an unaligned array (a DataFrame unpickled from a network frame
// at an odd offset, on a Dask worker) as "=d" rather than "d": the same
// values, which the readers below copy out whatever their alignment.
inline bool native_double_format(const char* f) {
  if (f == nullptr) return false;
  const char own_order = std::endian::native == std::endian::little ? '<' : '>';
  if (*f == '@' || *f == '=' || *f == own_order) ++f;
  return std::strcmp(f, "d") == 0;
}

// The float64 elements of an object's buffer, held for as long as this
// wrapper lives (the exporter can neither resize nor free them meanwhile).
// An object that exports no float64 buffer gives a wrapper that is not
// valid(), with no error pending; `required` turns that into a TypeError.
class Float64Buffer {
 public:
  explicit Float64Buffer(py::handle o, bool writable = false) {
    int flags = PyBUF_STRIDED_RO | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(o.ptr(), &view_, flags) < 0) {
      PyErr_Clear();
      return;
    }
    held_ = true;
    valid_ = view_.itemsize == 8 && native_double_format(view_.format);
  }
  ~Float64Buffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  Float64Buffer(const Float64Buffer&) = delete;
  Float64Buffer& operator=(const Float64Buffer&) = delete;

  // The C-contiguous float64 buffer of `o`, or TypeError.
  static void required(const Float64Buffer& b) {
    if (!b.valid_ || !PyBuffer_IsContiguous(&b.view_, 'C')) raise(PyExc_TypeError, "expected a float64 array");
  }

  bool valid() const { return valid_; }
  // A 1-D buffer of n elements.
  bool is_vector(Py_ssize_t n) const { return valid_ && view_.ndim == 1 && view_.shape[0] == n; }
  Py_ssize_t size() const { return valid_ ? view_.len / 8 : 0; }
  // Element i of a 1-D buffer, whatever its strides and alignment.
  double at(Py_ssize_t i) const {
    double v;
    std::memcpy(&v, static_cast<const char*>(view_.buf) + i * view_.strides[0], sizeof v);
    return v;
  }
  // The bytes of a C-contiguous buffer (checked by `required`), copied with
  // memcpy at element offsets: the buffer need not be aligned.
  char* bytes(Py_ssize_t element = 0) const { return static_cast<char*>(view_.buf) + element * 8; }

 private:
  Py_buffer view_{};
  bool held_ = false;
  bool valid_ = false;
};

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
