// Bodies of zemlon.curve.mos_utils's functions, and the small set of Python
// operations they are written in. Each body reads every module-level name it
// uses from the call's namespace at call time, and each step is the Python
// operation on the Python objects (number protocol, item access, calls), so
// the numbers come out exactly as numpy, pandas and scipy make them.
#pragma once

#include "core/native_function.hpp"

namespace zemlon::mos_utils {

// device_table.cpp
py::object nld_input_transform(const Call& c);
// `_DEVICE_CONFIG`, built once at import; `m` hosts the table's transform.
py::dict build_device_config(py::module_ m);
// smoothstep.cpp
py::object smoothstep(const Call& c);
// prediction.cpp
py::object predict_from_submodels(const Call& c);
py::object predict_single_curve(const Call& c);
// query.cpp: the static model inputs of one variant (a 1-D array of K values).
py::object static_input_values(const Call& c, py::handle statics, py::handle cols, py::handle variant);
// curve_set.cpp
py::object predict_curves_for_inputs(const Call& c);

namespace ops {

inline py::object steal(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}
inline py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object truediv(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline py::object power(py::handle a, py::handle b) { return steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
inline py::object neg(py::handle a) { return steal(PyNumber_Negative(a.ptr())); }
inline py::object iadd(py::handle a, py::handle b) { return steal(PyNumber_InPlaceAdd(a.ptr(), b.ptr())); }
inline py::object integer(long v) { return steal(PyLong_FromLong(v)); }

// `a[key]`
inline py::object item(py::handle a, py::handle key) { return steal(PyObject_GetItem(a.ptr(), key.ptr())); }
inline py::object item(py::handle a, const char* key) { return item(a, py::str(key)); }
// `key in a`
inline bool contains(py::handle a, py::handle key) {
  int r = PySequence_Contains(a.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}
// `bool(a)`
inline bool truthy(py::handle a) {
  int r = PyObject_IsTrue(a.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}
// `len(a)`
inline Py_ssize_t length(py::handle a) {
  Py_ssize_t n = PyObject_Length(a.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}
// `f(a, b, ...)` through vectorcall.
template <class... H>
py::object call(py::handle f, H... args) {
  PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
  return steal(PyObject_Vectorcall(f.ptr(), argv + 1, sizeof...(H) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
// next(it), or an empty object when the iterator is exhausted.
inline py::object next(py::handle it) {
  PyObject* r = PyIter_Next(it.ptr());
  if (r == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
// iter(a)
inline py::object iterate(py::handle a) { return steal(PyObject_GetIter(a.ptr())); }
// `obj.name(a)`
inline py::object call_method(py::handle obj, py::handle name, py::handle arg) {
  return steal(PyObject_CallMethodOneArg(obj.ptr(), name.ptr(), arg.ptr()));
}

}  // namespace ops
}  // namespace zemlon::mos_utils
